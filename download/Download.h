#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// Fetches one byte range of a remote file with a "Range" request and writes
// the bytes into the shared local file at their own offsets.
//
// A part never writes outside its range, even when the server ignores the
// range and sends the whole file. A part that fails with a network error, a
// transfer timeout or a 5xx status is tried again (at most MaxRetries more
// times), resuming after the bytes it has already written. DownloadFinished()
// is emitted exactly once per FetchRange(); succeeded() then tells whether the
// whole range arrived.
class Download : public QObject
{
    Q_OBJECT

public:
    // How often a failed request is sent again.
    static constexpr int MaxRetries = 2;
    // A request that receives no data for this long gives up.
    static constexpr int DefaultTransferTimeoutMs = 30000;

    // The transfer timeout used by requests started from now on (all parts
    // and the size probe); tests shorten it. 0 or less restores the default.
    static void setTransferTimeout(int milliseconds);
    static int transferTimeout();

    Download(int partNumber, QObject *parent);
    ~Download() override;

    // Makes the part send its requests through `manager` (which must outlive
    // the part), so that later parts can reuse its open connection. Without
    // it the part uses a manager of its own.
    void setNetworkAccessManager(QNetworkAccessManager *manager);
    QNetworkAccessManager *networkAccessManager() const { return m_manager; }
    // What the size probe learnt about the file: its size (0 when unknown) and
    // its ETag (empty when none). An answer that contradicts them fails the part.
    void setExpectedFile(qint64 fileSize, const QByteArray &etag);

    // Starts fetching the bytes firstByte..lastByte (inclusive, clipped at the
    // end of the file) into `file` at the same offsets. A negative lastByte
    // fetches the whole file with a plain GET and no "Range".
    void FetchRange(const QUrl &url, QFile *file, qint64 firstByte, qint64 lastByte);
    // Stops the part; DownloadFinished() follows (not succeeded).
    void abort();

    int partNumber() const { return m_partNumber; }
    bool isRunning() const { return m_file != nullptr; }
    bool succeeded() const { return m_succeeded; }
    QString errorString() const { return m_errorString; }
    // Bytes of this part written to the file so far.
    qint64 bytesWritten() const { return m_bytesDone; }

signals:
    void DownloadFinished();

public slots:
    void HttpReadyRead();
    void FinishedSlot();

private:
    enum class Failure { None, Retryable, Fatal };

    void sendRequest();
    bool checkAnswer();
    void writeAvailable();
    bool rangeComplete() const;
    void fail(Failure kind, const QString &message);
    void finish(bool ok);

    std::unique_ptr<QNetworkAccessManager> m_ownManager;
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    QFile *m_file = nullptr;
    QUrl m_url;
    QByteArray m_expectedEtag;
    QByteArray m_buffer;
    QString m_errorString;
    qint64 m_fileSize = 0;      // 0: unknown
    qint64 m_bytesDone = 0;     // bytes of this part written so far
    qint64 m_firstByte = 0;
    qint64 m_lastByte = 0;      // as sent in the header; negative: the whole file
    qint64 m_endByte = -1;      // last offset to write (clipped); -1: until the body ends
    qint64 m_streamOffset = 0;  // file offset of the next body byte of the current reply
    int m_partNumber = 0;
    int m_attempt = 0;
    Failure m_failure = Failure::None;
    bool m_answerChecked = false;
    bool m_aborted = false;
    bool m_succeeded = false;
};
