#pragma once

#include "http/HttpExchange.h"
#include "http/HttpRoute.h"
#include "download/DownloadError.h"
#include "download/SizeLimits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class DownloadPool;

// Fetches one byte range of a remote file with a "Range" request and writes
// the bytes into the shared local file at their own offsets.
//
// The request goes out on a connection of the pool given with setPool() (or
// of a pool of its own). A part never writes outside its range, even when the
// server ignores the range and sends the whole file. A part that fails with a
// network error, a transfer timeout or a 5xx status is tried again (at most
// MaxRetries more times), resuming after the bytes it has already written.
// Redirects are followed (see HttpRoute: a few at most, never from https to
// http), and a request whose connection went away before the answer began
// goes again. No size from the server is taken on trust: one beyond the
// part's SizeLimits fails it at once, with no retry, and nothing past their
// bound is ever written.
// A server that answers 503 or 429, or fails in a way that may pass, is
// asked again only after the pause the pool keeps for it (ServerLoad); a
// 503 or 429 does not count as a retry, and the pool's total wait bounds
// them. An answer that comes too slowly (HttpConnection) goes again at once,
// on another connection, and counts as a retry.
// DownloadFinished() is emitted exactly once per FetchRange(); succeeded()
// then tells whether the whole range arrived.
class Download : public QObject, private HttpExchange
{
    Q_OBJECT

public:
    // How often a failed request is sent again.
    static constexpr int MaxRetries = 2;
    // What arrives is gathered into writes of this size: a slow link brings
    // a few KiB at a time, and a write each would cost more than the bytes.
    static constexpr qint64 WriteChunkBytes = 256 * 1024;

    Download(int partNumber, QObject *parent);
    ~Download() override;

    // The pool whose connections carry the requests (it must outlive the
    // part), and the part's place in the pool's queue. Without one, the part
    // makes a pool of its own, which goes with it.
    void setPool(DownloadPool *pool, qint64 fileOrder);
    // What is known of the file: its size (0 when unknown) and its ETag
    // (empty when none). An answer that contradicts them fails the part. A
    // range request then carries the ETag in "If-Range", so that a changed
    // file comes whole, and fails the part, rather than as a range of it.
    void setExpectedFile(qint64 fileSize, const QByteArray &etag);
    // What the file's size may be, checked in every answer: a size that an
    // answer announces beyond them (Content-Range total, or Content-Length
    // of a whole body) fails the part before any byte of it is written; a
    // body of unknown length fails as it goes on past their bound, and
    // nothing past it is written. By default only SizeLimits::Ceiling holds.
    // Unlike setExpectedFile(), they leave the requests as they are.
    void setSizeLimits(const SizeLimits &limits);

    // Starts fetching the bytes firstByte..lastByte (inclusive, clipped at the
    // end of the file) into `file` at the same offsets. A negative lastByte
    // fetches the whole file with a plain GET and no "Range".
    void FetchRange(const QUrl &url, QFile *file, qint64 firstByte, qint64 lastByte);
    // Stops the part; DownloadFinished() follows at once (not succeeded).
    void abort();
    // The bytes of the range still to come; -1 when its end is open.
    qint64 bytesLeft() const;
    // The last offset the part writes; -1 when its end is open.
    qint64 endByte() const { return m_endByte; }
    // How long the rest of the range will take at the speed of the answer
    // under way; -1 while that is not known yet.
    qint64 msecondsLeft() const;
    // The speed of the answer under way in bytes per second, once it has
    // run for at least `lookMs`; -1 before.
    qint64 answerRate(qint64 lookMs) const;
    // Makes a running part stop after `lastByte` (which must lie ahead of
    // what it has written), so that another part can take the rest. An
    // answer under way then ends early. False when the part cannot stop there.
    bool shrinkTo(qint64 lastByte);
    // Makes a running part take everything up to the end of the file (of
    // `fileSize` bytes, or until the answer ends when 0).
    void extendToEnd(qint64 fileSize);

    int partNumber() const { return m_partNumber; }
    bool isRunning() const { return m_file != nullptr; }
    bool succeeded() const { return m_succeeded; }
    QString errorString() const { return m_errorString; }
    // Why the part failed (NoError while it has not); fileChanged() is
    // error() == DownloadError::Changed.
    DownloadError error() const { return m_error; }
    // Bytes of this part in the file so far, from firstByte() on. What has
    // arrived is written in pieces of WriteChunkBytes (and whenever an answer
    // ends), so these may trail the bytes received by less than that.
    qint64 bytesWritten() const { return m_bytesDone - m_pending.size(); }
    // Bytes of this part received so far, those not written yet among them.
    qint64 bytesReceived() const { return m_bytesDone; }
    qint64 firstByte() const { return m_firstByte; }
    // Whether the part failed because the file on the server is not the one
    // that setExpectedFile() describes.
    bool fileChanged() const { return m_error == DownloadError::Changed; }

    // What the first accepted answer said of the file: its size (0 when it
    // did not say), its ETag, and whether it is the whole file (the server
    // ignored the range).
    qint64 answerFileSize() const { return m_answerFileSize; }
    QByteArray answerEtag() const { return m_answerEtag; }
    bool answerIsWholeFile() const { return m_answerWhole; }

signals:
    void DownloadFinished();
    // The first answer that the part accepted has arrived (see answerFileSize()).
    void AnswerStarted();
    // The part gave the bytes first..last (inclusive) of its range away
    // before asking for them (narrowTo()): another part is to fetch them.
    void RangeReleased(qint64 first, qint64 last);

private:
    enum class Failure {
        None,
        Retryable,  // may pass: tried again after the server's pause, at most MaxRetries times
        Shed,       // the server shed load: tried again after its pause
        Fatal,
    };

    QByteArray requestMethod() const override;
    QUrl requestUrl() const override;
    QList<Header> requestHeaders() const override;
    qint64 expectedBytes() const override;
    void narrowTo(qint64 bytes) override;
    bool HeadReceived(const HttpResponseHead &head) override;
    bool BodyReceived(const char *data, qint64 size) override;
    void ExchangeEnded(Outcome outcome, const QString &errorString) override;

    void exchangeDone(Outcome outcome, const QString &errorString);
    void sendRequest();
    bool checkAnswer(const HttpResponseHead &head);
    // Whether `refusal` (from m_limits) is empty; if not, the part fails with it.
    bool admits(const QString &refusal);
    bool followRedirect(const HttpResponseHead &head);
    bool rangeComplete() const;
    // `serverTrouble`: the failure speaks of the server, which pauses (ServerLoad).
    void retryOrFail(DownloadError cause, const QString &reason, bool serverTrouble = true);
    // Writes what has arrived and is not in the file yet; false (and the
    // part fails) when the file refuses it.
    bool writePending();
    void fail(Failure kind, DownloadError cause, const QString &message);
    void failChanged(const QString &message);
    void finish(bool ok);

    DownloadPool *m_pool = nullptr;
    QFile *m_file = nullptr;
    HttpRoute m_route;
    SizeLimits m_limits;
    QByteArray m_expectedEtag;
    QByteArray m_answerEtag;
    QByteArray m_pending;       // the last bytes received, to go into the file before m_firstByte + m_bytesDone
    QString m_errorString;
    QElapsedTimer m_answerClock;    // since the answer under way began
    qint64 m_answerStartBytes = 0;  // bytes written when it began
    qint64 m_fileOrder = 0;
    qint64 m_fileSize = 0;      // 0: unknown
    qint64 m_answerFileSize = 0;
    qint64 m_bytesDone = 0;     // bytes of this part received so far (m_pending among them)
    qint64 m_firstByte = 0;
    qint64 m_lastByte = 0;      // as sent in the header; negative: the whole file
    qint64 m_endByte = -1;      // last offset to write (clipped); -1: until the body ends
    qint64 m_streamOffset = 0;  // file offset of the next body byte of the current answer
    int m_partNumber = 0;
    int m_attempt = 0;
    int m_endGeneration = 0;
    Failure m_failure = Failure::None;
    DownloadError m_error = DownloadError::NoError;  // the cause of m_errorString
    bool m_inFlight = false;
    bool m_redirected = false;
    bool m_answerSeen = false;
    bool m_beyondEnd = false;   // the file ends before the range begins
    bool m_answerWhole = false;
    bool m_succeeded = false;
};
