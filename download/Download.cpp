#include "Download.h"

#include <QDebug>
#include <QFile>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// What the reply may hold before the network thread waits for us to read; it
// bounds the memory of a running part.
constexpr qint64 ReplyBufferSize = 128 * 1024;
// The chunk copied from the reply to the file in one write.
constexpr int ChunkSize = 64 * 1024;

int s_transferTimeoutMs = Download::DefaultTransferTimeoutMs;

// Parses "bytes first-last/total" ("*" as total gives -1).
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    const QByteArray text = value.trimmed();
    if (!text.toLower().startsWith("bytes "))
        return false;
    const int dash = text.indexOf('-', 6);
    const int slash = text.indexOf('/', 6);
    if (dash < 0 || slash < dash)
        return false;
    bool ok1 = false;
    bool ok2 = false;
    *first = text.mid(6, dash - 6).trimmed().toLongLong(&ok1);
    *last = text.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&ok2);
    const QByteArray totalText = text.mid(slash + 1).trimmed();
    bool ok3 = true;
    *total = totalText == "*" ? -1 : totalText.toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first >= 0 && *first <= *last;
}

} // namespace

void Download::setTransferTimeout(int milliseconds)
{
    s_transferTimeoutMs = milliseconds > 0 ? milliseconds : DefaultTransferTimeoutMs;
}

int Download::transferTimeout()
{
    return s_transferTimeoutMs;
}

Download::Download(int partNumber, QObject *parent)
    : QObject(parent)
    , m_partNumber(partNumber)
{
}

Download::~Download()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void Download::setNetworkAccessManager(QNetworkAccessManager *manager)
{
    m_manager = manager;
}

void Download::setExpectedFile(qint64 fileSize, const QByteArray &etag)
{
    m_fileSize = fileSize > 0 ? fileSize : 0;
    m_expectedEtag = etag;
}

void Download::FetchRange(const QUrl &url, QFile *file, qint64 firstByte, qint64 lastByte)
{
    if (!file || m_file)
        return;
    m_url = url;
    m_file = file;
    m_firstByte = firstByte;
    m_lastByte = lastByte;
    m_bytesDone = 0;
    m_attempt = 0;
    m_aborted = false;
    m_succeeded = false;
    m_errorString.clear();
    m_endByte = lastByte < 0 ? -1 : (m_fileSize > 0 ? qMin(lastByte, m_fileSize - 1) : lastByte);
    if (!m_manager) {
        m_ownManager = std::make_unique<QNetworkAccessManager>();
        m_manager = m_ownManager.get();
    }
    if (m_buffer.size() != ChunkSize)
        m_buffer.resize(ChunkSize);

    qDebug().nospace() << "Part " << m_partNumber << " start download";
    if (m_endByte >= 0 && m_firstByte > m_endByte) {
        // Nothing of the file falls into this range.
        QMetaObject::invokeMethod(this, [this] { if (m_file && !m_reply) finish(true); },
                                  Qt::QueuedConnection);
        return;
    }
    sendRequest();
}

void Download::sendRequest()
{
    QNetworkRequest request(m_url);
    if (m_lastByte >= 0) {
        const QByteArray range = QByteArray("Bytes=")
                                 + QByteArray::number(m_firstByte + m_bytesDone) + '-'
                                 + QByteArray::number(m_lastByte);
        request.setRawHeader("Range", range);
    }
    // Offsets count bytes of the file itself, never of a compressed body.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(s_transferTimeoutMs);

    m_failure = Failure::None;
    m_answerChecked = false;
    m_streamOffset = 0;
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(ReplyBufferSize);
    connect(m_reply, &QNetworkReply::finished, this, &Download::FinishedSlot);
    connect(m_reply, &QNetworkReply::readyRead, this, &Download::HttpReadyRead);
}

void Download::abort()
{
    if (!m_file)
        return;
    m_aborted = true;
    if (m_errorString.isEmpty())
        m_errorString = QStringLiteral("Part %1: aborted").arg(m_partNumber);
    if (m_reply)
        m_reply->abort();  // finishes the part through FinishedSlot()
    else
        finish(false);
}

void Download::HttpReadyRead()
{
    if (!m_file || !m_reply)
        return;
    if (m_failure == Failure::None && !m_answerChecked) {
        m_answerChecked = true;
        const bool errorPage =
            m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
        // An error page is short and already reported by the reply itself;
        // any other unwanted body is cut off.
        if (!checkAnswer() && !errorPage) {
            m_reply->abort();  // finishes the part at once
            return;
        }
    }
    if (m_failure != Failure::None) {
        // An error page: let it run out unread.
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }
    writeAvailable();
}

// Looks at the status and headers of the current reply; false when its body
// must not be written.
bool Download::checkAnswer()
{
    const QVariant statusValue = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return true;  // no answer at all: the reply's error says why
    const int status = statusValue.toInt();
    if (status >= 400) {
        fail(status >= 500 ? Failure::Retryable : Failure::Fatal,
             QStringLiteral("HTTP status %1").arg(status));
        return false;
    }
    if (!m_expectedEtag.isEmpty() && m_reply->rawHeader("ETag") != m_expectedEtag) {
        fail(Failure::Fatal, QStringLiteral("the file changed on the server (ETag %1, expected %2)")
                                 .arg(QString::fromLatin1(m_reply->rawHeader("ETag")),
                                      QString::fromLatin1(m_expectedEtag)));
        return false;
    }
    if (status == 206) {
        qint64 first = 0;
        qint64 last = 0;
        qint64 total = 0;
        if (!parseContentRange(m_reply->rawHeader("Content-Range"), &first, &last, &total)) {
            fail(Failure::Fatal, QStringLiteral("malformed Content-Range \"%1\"")
                                     .arg(QString::fromLatin1(m_reply->rawHeader("Content-Range"))));
            return false;
        }
        if (m_fileSize > 0 && total != m_fileSize) {
            fail(Failure::Fatal, QStringLiteral("the file changed on the server (size %1, expected %2)")
                                     .arg(total).arg(m_fileSize));
            return false;
        }
        if (m_fileSize == 0 && total > 0 && m_endByte >= 0)
            m_endByte = qMin(m_endByte, total - 1);
        m_streamOffset = first;
    } else {
        // A whole body (the server ignored the range): its first byte is the file's first.
        m_streamOffset = 0;
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (m_fileSize > 0 && length.isValid() && length.toLongLong() != m_fileSize) {
            fail(Failure::Fatal, QStringLiteral("the file changed on the server (size %1, expected %2)")
                                     .arg(length.toLongLong()).arg(m_fileSize));
            return false;
        }
    }
    if (m_streamOffset > m_firstByte + m_bytesDone) {
        fail(Failure::Fatal, QStringLiteral("the server answered from offset %1 instead of %2")
                                 .arg(m_streamOffset).arg(m_firstByte + m_bytesDone));
        return false;
    }
    return true;
}

// Moves what the reply holds into the file, keeping only the bytes of this
// part's range. May abort the reply (which finishes the part at once), so
// callers touch nothing after it returns.
void Download::writeAvailable()
{
    for (;;) {
        const qint64 available = m_reply->bytesAvailable();
        if (available <= 0)
            return;
        const qint64 writeFrom = m_firstByte + m_bytesDone;
        if (m_streamOffset < writeFrom) {
            const qint64 skipped = m_reply->skip(qMin(available, writeFrom - m_streamOffset));
            if (skipped <= 0)
                return;
            m_streamOffset += skipped;
            continue;
        }
        qint64 wanted = qMin<qint64>(available, m_buffer.size());
        if (m_endByte >= 0) {
            wanted = qMin(wanted, m_endByte - m_streamOffset + 1);
            if (wanted <= 0) {
                // The rest of the body lies beyond this part's range.
                if (!m_reply->isFinished())
                    m_reply->abort();
                return;
            }
        }
        const qint64 got = m_reply->read(m_buffer.data(), wanted);
        if (got <= 0)
            return;
        if (!m_file->seek(m_streamOffset) || m_file->write(m_buffer.constData(), got) != got) {
            fail(Failure::Fatal, QStringLiteral("cannot write %1: %2")
                                     .arg(m_file->fileName(), m_file->errorString()));
            if (!m_reply->isFinished())
                m_reply->abort();
            return;
        }
        m_streamOffset += got;
        m_bytesDone += got;
    }
}

bool Download::rangeComplete() const
{
    return m_endByte >= 0 && m_firstByte + m_bytesDone > m_endByte;
}

void Download::FinishedSlot()
{
    QNetworkReply *reply = m_reply;
    if (!reply || sender() != reply)
        return;
    if (m_failure == Failure::None && !m_aborted) {
        // The last bytes may still wait in the reply.
        if (!m_answerChecked) {
            m_answerChecked = true;
            if (checkAnswer())
                writeAvailable();
        } else {
            writeAvailable();
        }
    }
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    m_file->flush();

    if (m_aborted) {
        finish(false);
        return;
    }
    if (m_failure == Failure::Fatal) {
        finish(false);
        return;
    }
    if (m_failure == Failure::None) {
        if (rangeComplete()) {
            finish(true);
            return;
        }
        if (m_endByte < 0 && reply->error() == QNetworkReply::NoError) {
            finish(true);  // a whole file of unknown size, ended by the server
            return;
        }
    }

    QString reason;
    if (m_failure == Failure::Retryable)
        reason = m_errorString;
    else if (reply->error() == QNetworkReply::OperationCanceledError)
        reason = QStringLiteral("no data for %1 ms").arg(s_transferTimeoutMs);
    else if (reply->error() != QNetworkReply::NoError)
        reason = reply->errorString();
    else
        reason = QStringLiteral("the answer ended after %1 of %2 bytes")
                     .arg(m_bytesDone).arg(m_endByte - m_firstByte + 1);
    if (m_attempt < MaxRetries) {
        ++m_attempt;
        m_errorString.clear();
        qDebug().nospace() << "Part " << m_partNumber << " retry " << m_attempt << " from offset "
                           << m_firstByte + m_bytesDone << " (" << reason << ")";
        sendRequest();
        return;
    }
    m_failure = Failure::None;
    m_errorString.clear();
    fail(Failure::Fatal, reason);
    finish(false);
}

void Download::fail(Failure kind, const QString &message)
{
    m_failure = kind;
    if (m_errorString.isEmpty() || kind == Failure::Fatal)
        m_errorString = message.startsWith(QLatin1String("Part "))
                            ? message
                            : QStringLiteral("Part %1: %2").arg(m_partNumber).arg(message);
}

void Download::finish(bool ok)
{
    m_file = nullptr;
    m_succeeded = ok;
    if (ok)
        m_errorString.clear();
    qDebug().nospace() << "Part " << m_partNumber << " download finished";
    emit DownloadFinished();
}
