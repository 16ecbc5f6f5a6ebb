#pragma once

#include "download/SizeLimits.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class QTimer;
class Download;
class DownloadPool;
class SizeProbe;

// Downloads one remote file into one local file over several byte-range
// requests that run side by side on the connections of a DownloadPool.
//
// With CommitMode::ReplaceTarget the file is written to a temporary file
// beside the target and only takes the target's place once it has arrived
// whole, so a failed download leaves the target as it was. With
// CommitMode::WriteTarget the target itself is written (the caller stages
// it) and removed again when the download fails. FileDownloadFinished() is
// emitted exactly once per FetchFile(); succeeded() then tells whether the
// file arrived whole.
//
// No size from a server is taken on trust. Every download has limits known
// before it starts (setExpectedSize(), setMaxSize(), and always
// SizeLimits::Ceiling); an answer beyond them fails the download at once,
// and the "Download failed:" warning says which size was announced and
// which was allowed. Nothing is allocated in proportion to a file's size:
// the ranges of its parts are made one by one as the parts start.
class DownloadControl : public QObject
{
    Q_OBJECT

public:
    // At most this many parts of a file transfer at the same time (the
    // connections of its own pool); the others wait their turn.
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

    // Bytes first..last of the file, inclusive.
    struct Range
    {
        qint64 first = 0;
        qint64 last = -1;
    };

    enum class CommitMode {
        ReplaceTarget,  // a temporary file replaces the target once whole
        WriteTarget,    // the target itself is written; removed on failure
    };

    // `targetPath` names the local file.
    DownloadControl(QObject *parent, const QString &targetPath);
    ~DownloadControl() override;

    // The number of parts for a file of `size` bytes (0: unknown): one per
    // whole BytesPerPart, and 1 for files of at most BytesPerPart.
    static int partCountFor(qint64 size);

    // Shares the connections of `pool` (which must outlive this object) with
    // other downloads; without it the control has a pool of its own, which
    // goes with it.
    void setPool(DownloadPool *pool);

    // Asks the server for the size of `url` with a HEAD request and waits for
    // the answer; 0 when unknown, and when beyond the limits (a warning says so).
    qint64 QueryFileSize(QUrl url);

    // The file is exactly `size` bytes (0: an empty file); negative: unknown,
    // the default. An answer, or the size probe's, that announces another
    // size (a Content-Range total, or the Content-Length of a whole body)
    // fails the download at once, before any byte of it is written, and so
    // does a file that ends at another size. The requests are the same as
    // without it: the first request of FetchFile(url) still asks for its
    // first bytes, and its answer still decides the parts.
    void setExpectedSize(qint64 size);
    // The file is at most `bytes`, for when its exact size is not known;
    // negative: no bound but SizeLimits::Ceiling, the default. An answer that
    // announces more fails the download at once; a body of unknown length
    // (chunked, or ended by the connection closing) fails as soon as more
    // would be written, and nothing beyond the bound is written.
    // Both limits are for the next FetchFile(): while a download runs, they
    // stay as they are.
    void setMaxSize(qint64 bytes);

    // What FetchFile(url) asks for first (BytesPerPart unless set).
    void setFirstRequestBytes(qint64 bytes);
    // Whether the rest of a file after the first request of FetchFile(url)
    // goes out in pieces of about `bytes`, handed to the parts in the
    // file's order, rather than one even share per part (0, the default):
    // the file then fills from its start, for a reader of what has arrived
    // in order (ArrivalDigest) to keep pace.
    void setPieceBytes(qint64 bytes);
    void setCommitMode(CommitMode mode);
    CommitMode commitMode() const;
    // For the next FetchFile() in CommitMode::WriteTarget: the parts write
    // into `file`, which the caller has opened for reading and writing (and
    // emptied, unless the download resumes), and the control takes. The
    // target is then never reached by its path: the control neither opens
    // nor removes it, and after a failed download it is the caller's to
    // remove. For a caller that keeps its files in a folder held open.
    void setTargetFile(QFile *file);

    // For the next FetchFile(url) in CommitMode::WriteTarget: the target
    // already holds the ranges `done` of the file, of `size` bytes, as the
    // server sent them with the ETag `validator` (an earlier run that was
    // interrupted). Only the rest is asked for, with "If-Range", so that a
    // file changed on the server fails the download (fileChanged()) instead
    // of being mixed with the old bytes. Ranges outside the file are dropped.
    // Without a validator (the server sent no ETag) the rest is asked for
    // plainly, and only another size tells a changed file: the caller must
    // check the whole file's digest then. A `size` that the limits refuse
    // (setExpectedSize(), setMaxSize()) is not resumed from: the file starts
    // again from its first byte.
    void setResumeFrom(const QList<Range> &done, const QByteArray &validator, qint64 size);
    // Whether the download under way, or the last one, went on from the
    // ranges of setResumeFrom().
    bool resumed() const { return m_resumed; }
    // The ranges of the file that are in the target so far: those resumed
    // from, those of finished parts and the written beginnings of running
    // ones, in order and merged.
    QList<Range> rangesDone() const;
    // The ETag that the file's bytes came with; empty when none.
    QByteArray validator() const { return m_etag; }
    // Whether the download failed because the file on the server is not the
    // one it began with.
    bool fileChanged() const { return m_fileChanged; }

    // Probes the size with HEAD, then downloads in `partCount` parts (at
    // least 1). Returns at once.
    void FetchFile(const QString &url, int partCount);
    // Downloads without a separate probe: the first request asks for the
    // first bytes (setFirstRequestBytes()), and its answer tells the size;
    // the rest is split into partCountFor(size) - 1 parts, and at least one.
    // A small file thus takes one request.
    void FetchFile(const QString &url);

    // Stops a running download: every part is aborted, the partial file is
    // removed, and FileDownloadFinished() follows (not succeeded). With
    // `keepWhatArrived`, in CommitMode::WriteTarget, the target keeps the
    // bytes that arrived (rangesDone()), for a later run to resume from.
    void abort(bool keepWhatArrived = false);

    bool isFinished() const;
    bool succeeded() const;
    QString errorString() const;
    // The size of the remote file; 0 while (or when) unknown.
    qint64 fileSize() const { return m_fileSize; }
    // Bytes received so far.
    qint64 bytesReceived() const;

signals:
    void FileDownloadFinished();
    // Bytes written so far of the whole file, and its size (0 when unknown).
    void DownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    // More of the file is in the target (see rangesDone()).
    void RangesDone();

private slots:
    void SubPartFinished();

private:
    // The ranges of an even split of `length` bytes from `base` into
    // `count` parts, made one by one: `next` is the next one's index.
    // Neighbours share their edge bytes where `sharedEdges`, the last one
    // then ending one past the file.
    struct EvenSplit
    {
        qint64 base = 0;
        qint64 length = 0;
        qint64 count = 0;  // at most INT_MAX
        qint64 next = 0;
        bool sharedEdges = false;
    };

    // Without a pool given, a pool of the control's own.
    void ensurePool();
    bool begin(const QString &url);
    // FetchFile(url) after setResumeFrom(): fetches what is missing.
    void resume();
    void probeAnswered(const SizeProbe &probe);
    void firstAnswerStarted();
    bool hasRangesLeft() const;
    // The next range to fetch: one given back or split off, else the next
    // of the even split.
    Range takeRange();
    void listenForSpareConnections();
    void splitLargestPart();
    void startNextParts();
    Download *newPart(int number);
    void reportProgress();
    void dropSlowParts();
    void finishDownload(bool ok, const QString &error);
    void finishLater(const QString &error);
    void discardParts();

    DownloadPool *m_pool = nullptr;
    DownloadPool *m_ownPool = nullptr;  // a child
    DownloadPool *m_listeningPool = nullptr;  // whose connectionsSpare() reaches splitLargestPart()
    SizeProbe *m_probe = nullptr;
    QFile *m_targetFile = nullptr;  // the file the parts write into
    QFile *m_givenFile = nullptr;   // setTargetFile(), until FetchFile() takes it
    bool m_callerRemoves = false;   // the file written was given: never removed here
    QTimer *m_progressTimer = nullptr;
    Download *m_firstPart = nullptr; // the part whose answer tells the size
    QList<Download *> m_runningParts;
    QList<Range> m_pendingRanges;  // given back or split off: before the even split's
    QList<Range> m_doneRanges;     // resumed from, and those of finished parts
    QList<Range> m_resumeRanges;   // setResumeFrom()
    QByteArray m_resumeValidator;
    qint64 m_resumeSize = -1;      // -1: no resume
    EvenSplit m_split;
    SizeLimits m_limits;
    QUrl m_sourceUrl;
    QByteArray m_etag;
    const QString m_targetPath;
    QString m_writePath;
    QString m_errorString;
    qint64 m_fileOrder = 0;
    qint64 m_fileSize = 0;
    qint64 m_firstRequestBytes = BytesPerPart;
    qint64 m_pieceBytes = 0;  // setPieceBytes()
    qint64 m_finishedPartBytes = 0;  // bytes written by parts that have finished
    qint64 m_lastReportedBytes = -1;
    int m_partCount = 0;
    int m_finishedParts = 0;
    int m_nextPartNumber = 1;
    CommitMode m_commitMode = CommitMode::ReplaceTarget;
    bool m_running = false;
    bool m_splitting = false;  // long parts split when connections are spare
    bool m_finished = false;
    bool m_succeeded = false;
    bool m_fileChanged = false;
    bool m_resumed = false;
    bool m_keepWhatArrived = false;  // while abort(true) finishes
};
