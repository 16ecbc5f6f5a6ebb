#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class QFileInfo;
class QNetworkAccessManager;
class QTimer;
class Download;

// Downloads one remote file into one local file over several parallel
// byte-range requests.
//
// The file is written to a temporary file beside the target and only takes
// the target's place once it has arrived whole, so a failed download leaves
// the target as it was. FileDownloadFinished() is emitted exactly once per
// FetchFile(); succeeded() then tells whether the file arrived whole.
class DownloadControl : public QObject
{
    Q_OBJECT

public:
    // At most this many parts of a file transfer at the same time; the
    // others start as earlier ones finish.
    static constexpr int MaxRunningParts = 16;

    // What happens to a download that arrived whole.
    enum class CommitMode {
        ReplaceTarget,  // the temporary file replaces the target at once
        KeepStaged,     // the temporary file stays at stagedFilePath() for the caller to commit
    };

    // `targetInfo` names the local file; it must stay valid until FetchFile() returns.
    DownloadControl(QObject *parent, QFileInfo *targetInfo);
    ~DownloadControl() override;

    // Asks the server for the size of `url` with a HEAD request; 0 when unknown.
    qint64 QueryFileSize(QUrl url);

    void setCommitMode(CommitMode mode);
    CommitMode commitMode() const;

    // Starts the download in `partCount` parts (at least 1) and returns at once.
    void FetchFile(const QString &url, int partCount);

    // Stops a running download: every part is aborted, the temporary file is
    // removed, and FileDownloadFinished() follows (not succeeded).
    void abort();

    bool isFinished() const;
    bool succeeded() const;
    QString errorString() const;
    // With CommitMode::KeepStaged, where the finished file waits; empty otherwise.
    QString stagedFilePath() const;

signals:
    void FileDownloadFinished();
    // Bytes written so far of the whole file, and its size (0 when unknown).
    void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);

private slots:
    void SubPartFinished();

private:
    struct Probe
    {
        qint64 size = 0;
        QByteArray etag;
    };
    static Probe probeFile(const QUrl &url);

    void startNextParts();
    void reportProgress();
    void finishDownload(bool ok, const QString &error);
    void finishLater(const QString &error);
    void discardParts();

    QFileInfo *m_targetInfo = nullptr;
    QFile *m_targetFile = nullptr;  // the temporary file the parts write into
    QTimer *m_progressTimer = nullptr;
    QList<Download *> m_runningParts;
    QList<QNetworkAccessManager *> m_idleManagers;
    QList<QNetworkAccessManager *> m_managers;
    QUrl m_sourceUrl;
    QByteArray m_etag;
    QString m_targetPath;
    QString m_stagedPath;
    QString m_errorString;
    qint64 m_fileSize = 0;
    qint64 m_finishedPartBytes = 0;  // bytes written by parts that have finished
    qint64 m_lastReportedBytes = -1;
    int m_partCount = 0;
    int m_finishedParts = 0;
    int m_nextPart = 0;              // index of the next part to start
    CommitMode m_commitMode = CommitMode::ReplaceTarget;
    bool m_running = false;
    bool m_finished = false;
    bool m_succeeded = false;
};
