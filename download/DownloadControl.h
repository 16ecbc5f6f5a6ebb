#pragma once

#include "core/Job.h"
#include "download/DownloadRequest.h"
#include "download/DownloadResult.h"
#include "download/RangeLedger.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ArrivalDigest;
class Download;
class DownloadPool;
class QTimer;
class SizeProbe;

// The job that downloads one remote file into one local file, over several
// byte-range requests that run side by side on the connections of a
// DownloadPool.
//
// The first request asks for the file's first bytes
// (DownloadRequest::firstRequestBytes), and its answer tells the size; the
// rest goes in one part per whole BytesPerPart beyond it (at least one), so
// that a small file takes one request. A part whose answer runs far slower
// than the others' is dropped and the rest of its range goes again; long
// parts are split when connections are spare (WorkSharing).
//
// No size from a server is taken on trust. Every download has limits known
// before it starts (DownloadRequest::limits, and always SizeLimits::
// Ceiling); an answer beyond them fails the download at once, and the
// "Download failed:" warning says which size was announced and which was
// allowed. Nothing is allocated in proportion to a file's size: the ranges
// of its parts are made one by one as the parts start (RangeLedger).
//
// start() is FetchFile(). The job ends once: FileDownloadFinished() brings
// its DownloadResult, then result() follows, with error() the result's
// DownloadError. kill() stops it and keeps what arrived in the file, for a
// later run to resume from (DownloadResult::rangesDone).
class DownloadControl : public Job
{
    Q_OBJECT

public:
    // At most this many parts of a file transfer at the same time on a pool
    // of the control's own; the others wait their turn.
    static constexpr int MaxRunningParts = 16;
    // A file gets one part per whole unit of this size, and at least one.
    static constexpr qint64 BytesPerPart = 1048576;
    // A part whose answer has run for SlowLookMs at less than a
    // SlowFactor-th of the median speed of the file's parts (three at
    // least) is dropped, and the rest of its range goes back to the queue,
    // for another connection; not for the last MinDroppedBytes of a range.
    static constexpr qint64 SlowLookMs = 3000;
    static constexpr qint64 SlowFactor = 8;
    static constexpr qint64 MinDroppedBytes = 64 * 1024;

    explicit DownloadControl(const DownloadRequest &request, QObject *parent = nullptr);
    ~DownloadControl() override;

    // Starts the download; returns at once. Only the first call counts.
    void FetchFile();
    void start() override { FetchFile(); }

    // Asks the server for the size of the request's file with a HEAD request,
    // on the same pool; FileSizeQueried() tells it: 0 when unknown, and when
    // beyond the limits (a warning says so). Returns at once.
    void QueryFileSize();

    // While the file travels and once it has ended: what is in the file so
    // far (those resumed from, those of finished parts and the written
    // beginnings of running ones, in order and merged), the ETag the bytes
    // came with, the bytes received and the file's size (0 while unknown).
    QList<RangeLedger::Range> rangesDone() const;
    QByteArray validator() const { return m_etag; }
    qint64 bytesReceived() const;
    qint64 fileSize() const { return m_fileSize; }
    // How it ended; valid once the job has.
    const DownloadResult &downloadResult() const { return m_result; }

signals:
    void FileDownloadFinished(const DownloadResult &result);
    void FileSizeQueried(qint64 size);
    // More of the file is in it (see rangesDone()).
    void RangesDone();

protected:
    void doKill() override;

private:
    // Without a pool given, a pool of the control's own.
    void ensurePool();
    bool begin();
    // Fetches the whole file, the first request first.
    void fetchWhole();
    // Fetches what the resume data says is missing.
    void resume();
    void firstAnswerStarted();
    void listenForSpareConnections();
    void splitLargestPart();
    void startNextParts();
    Download *newPart(int number);
    void partFinished(Download *part);
    void watchProgress();
    void dropSlowParts();
    void noteArrival();
    // Stops every part; what they wrote stays in the file and in the ledger.
    void discardParts();
    void finishDownload(DownloadError error, const QString &errorString);
    void finishLater(DownloadError error, const QString &errorString);
    void digestFinished();
    void emitFinished();

    DownloadRequest m_request;
    DownloadPool *m_pool = nullptr;
    DownloadPool *m_ownPool = nullptr;  // a child
    SizeProbe *m_probe = nullptr;       // while QueryFileSize() waits
    ArrivalDigest *m_arrivalDigest = nullptr;  // while the file travels and its last bytes are hashed
    QTimer *m_progressTimer = nullptr;
    Download *m_firstPart = nullptr;    // the part whose answer tells the size
    QList<Download *> m_runningParts;
    RangeLedger m_ledger;
    DownloadResult m_result;
    QByteArray m_etag;
    qint64 m_fileOrder = 0;
    qint64 m_fileSize = 0;
    qint64 m_finishedPartBytes = 0;  // bytes written by parts that have ended
    qint64 m_lastReportedBytes = -1;
    int m_nextPartNumber = 1;
    bool m_started = false;
    bool m_running = false;
    bool m_splitting = false;  // long parts split when connections are spare
    bool m_listening = false;  // to the pool's connectionsSpare()
    bool m_resumed = false;
};
