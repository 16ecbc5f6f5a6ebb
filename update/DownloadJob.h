#pragma once

#include "core/Job.h"
#include "update/ResumeStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class ArrivalDigest;
class DownloadControl;
class DownloadPool;
class QThreadPool;
class StagingFolder;

// Fetches one file of the download server into one file of the staging
// folder over the connections of an update run's pool: the run's one way to
// set up a DownloadControl. The staged file is opened through the staging
// folder (StagingFolder::openFile()) and handed to the control, which never
// reaches it by its path. Fails (DownloadFailed) with the control's reason;
// the staged file is gone then.
class DownloadJob : public Job
{
    Q_OBJECT

public:
    enum { DownloadFailed = UserDefinedError };

    // What a file's first request asks for in an update run: enough for most
    // small files, and short, so that a larger file's size is known soon and
    // the rest of it can be shared out over the connections.
    static constexpr qint64 FirstRequestBytes = 256 * 1024;

    // Into the file `stagedName` of `staging`. The pool must outlive the job.
    DownloadJob(const QString &url, std::shared_ptr<const StagingFolder> staging, const QString &stagedName,
                DownloadPool *pool, QObject *parent = nullptr);

    // The file's size when it is known: an answer that says otherwise fails
    // the transfer at once. -1 (the default): unknown.
    void setExpectedSize(qint64 size) { m_expectedSize = size; }
    // The most the transfer may bring when the size is not known; nothing
    // beyond it is written.
    void setMaxSize(qint64 bytes) { m_maxSize = bytes; }
    // Both from a size that is -1 when unknown, and a bound for that case.
    void setLimits(qint64 size, qint64 maxSize);
    // What an interrupted run left of the file in the staged path: the
    // ranges there, the validator they came with (empty: none) and the
    // file's size as the server told it then; only the rest is fetched
    // (DownloadControl::setResumeFrom()), and a size that the limits refuse
    // means the whole file.
    void setResumeFrom(const QList<ResumeStore::Range> &ranges, const QByteArray &validator, qint64 size);
    // Whether the file's SHA-256 is worked out as it arrives, on `pool`
    // (null: not): the file then comes in pieces of PieceBytes in order
    // (DownloadControl::setPieceBytes()), and the job ends once the digest
    // is known too (digest()). For large files, whose hashing afterwards
    // would take seconds.
    void setDigestOnArrival(QThreadPool *pool) { m_digestPool = pool; }
    static constexpr qint64 PieceBytes = 8 * 1024 * 1024;
    // The digest of a job that has ended without an error, worked out on
    // arrival; empty when it was not, or the file could not be read.
    QString digest() const { return m_digest; }

    // The ranges in the staged file so far and their validator, for a later
    // run to resume from.
    QList<ResumeStore::Range> rangesDone() const;
    QByteArray validator() const;

    void start() override;

    QString url() const { return m_url; }
    QString stagedName() const { return m_stagedName; }
    QString stagedPath() const;
    // Bytes received so far (of a job that has ended: in all), and the size
    // of the file (0 while, or when, unknown).
    qint64 bytesReceived() const;
    qint64 fileSize() const;

signals:
    // More ranges of the file have arrived (see rangesDone()).
    void rangesDoneChanged();

protected:
    void doKill() override;

private:
    void fetched();
    void digestFinished();
    // The file's bytes in place from its start on, for the digest.
    void noteArrival();
    // Keeps the last figures and hands the control to deleteLater().
    void releaseControl();
    // Ends the job with a failure that removed the staged file.
    void failLater(const QString &problem);

    QString m_url;
    std::shared_ptr<const StagingFolder> m_staging;
    QString m_stagedName;
    DownloadPool *m_pool = nullptr;
    DownloadControl *m_control = nullptr;  // while the file travels
    QThreadPool *m_digestPool = nullptr;
    ArrivalDigest *m_arrivalDigest = nullptr;  // while the file travels and its last bytes are hashed
    QString m_digest;
    qint64 m_expectedSize = -1;
    qint64 m_maxSize = -1;
    QList<ResumeStore::Range> m_ranges;  // resumed from, then done
    QByteArray m_validator;
    qint64 m_resumeSize = -1;
    bool m_resumed = false;  // the control began from m_ranges
    qint64 m_bytesReceived = 0;
    qint64 m_fileSize = 0;
};
