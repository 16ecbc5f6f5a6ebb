#include "download/Download.h"

#include "download/DownloadPool.h"
#include "http/HttpFields.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QMetaObject>

#include <limits>

namespace {

// What announced a size that SizeLimits refuse, in the refusal.
const QString RangeTotalSource = QStringLiteral("Content-Range total");

} // namespace

Download::Download(int partNumber, QObject *parent)
    : QObject(parent)
    , m_partNumber(partNumber)
{
}

Download::~Download()
{
    // Before a pool of its own goes with it.
    if (m_inFlight && m_pool)
        m_pool->withdraw(this);
}

void Download::setPool(DownloadPool *pool, qint64 fileOrder)
{
    m_pool = pool;
    m_fileOrder = fileOrder;
}

void Download::setExpectedFile(qint64 fileSize, const QByteArray &etag)
{
    m_fileSize = fileSize > 0 ? fileSize : 0;
    m_expectedEtag = etag;
}

void Download::setSizeLimits(const SizeLimits &limits)
{
    m_limits = limits;
}

void Download::FetchRange(const QUrl &url, QFile *file, qint64 firstByte, qint64 lastByte)
{
    if (!file || m_file)
        return;
    m_route.reset(url);
    m_file = file;
    m_firstByte = firstByte;
    m_lastByte = lastByte;
    m_bytesDone = 0;
    m_pending.clear();
    m_attempt = 0;
    m_succeeded = false;
    m_error = DownloadError::NoError;
    m_answerSeen = false;
    m_beyondEnd = false;
    m_errorString.clear();
    m_endByte = lastByte < 0 ? -1 : (m_fileSize > 0 ? qMin(lastByte, m_fileSize - 1) : lastByte);
    if (!m_pool)
        m_pool = new DownloadPool(this);

    qDebug().nospace() << "Part " << m_partNumber << " start download";
    if (m_endByte >= 0 && m_firstByte > m_endByte) {
        // Nothing of the file falls into this range.
        QMetaObject::invokeMethod(this, [this] { if (m_file && !m_inFlight) finish(true); },
                                  Qt::QueuedConnection);
        return;
    }
    sendRequest();
}

void Download::extendToEnd(qint64 fileSize)
{
    if (!m_file)
        return;
    m_fileSize = fileSize > 0 ? fileSize : m_fileSize;
    m_lastByte = m_fileSize > 0 ? m_fileSize - 1 : -1;
    m_endByte = m_lastByte;
}

qint64 Download::bytesLeft() const
{
    if (!m_file || m_endByte < 0 || m_beyondEnd)
        return m_file && m_endByte < 0 && !m_beyondEnd ? -1 : 0;
    return qMax<qint64>(0, m_endByte - (m_firstByte + m_bytesDone) + 1);
}

qint64 Download::msecondsLeft() const
{
    // Too short a look tells nothing of the speed.
    constexpr qint64 MinObservedMs = 100;
    const qint64 left = bytesLeft();
    if (left <= 0 || !m_inFlight || !m_answerClock.isValid())
        return left == 0 ? 0 : -1;
    const qint64 elapsed = m_answerClock.elapsed();
    const qint64 moved = m_bytesDone - m_answerStartBytes;
    if (elapsed < MinObservedMs || moved <= 0)
        return -1;
    // A large part that has been under way for hours would overflow the
    // product: there an estimate in floating point does.
    if (left <= std::numeric_limits<qint64>::max() / elapsed)
        return left * elapsed / moved;
    const double estimate = double(left) * double(elapsed) / double(moved);
    return estimate < double(std::numeric_limits<qint64>::max()) ? qint64(estimate)
                                                                 : std::numeric_limits<qint64>::max();
}

qint64 Download::answerRate(qint64 lookMs) const
{
    if (!m_inFlight || !m_answerClock.isValid() || m_answerClock.elapsed() < qMax<qint64>(1, lookMs))
        return -1;
    return (m_bytesDone - m_answerStartBytes) * 1000 / m_answerClock.elapsed();
}

bool Download::shrinkTo(qint64 lastByte)
{
    if (!m_file || m_endByte < 0 || m_beyondEnd || lastByte >= m_endByte
        || lastByte < m_firstByte + m_bytesDone)
        return false;
    // Ending this answer early closes its connection: not while another
    // request waits behind it there.
    if (m_inFlight && m_pool->isFollowed(this))
        return false;
    m_endByte = lastByte;
    m_lastByte = lastByte;  // what a later request of this part asks for
    return true;
}

void Download::sendRequest()
{
    m_answerClock.invalidate();
    m_failure = Failure::None;
    m_redirected = false;
    m_streamOffset = 0;
    m_inFlight = true;
    m_pool->submit(this, m_fileOrder, m_firstByte + m_bytesDone);
}

QByteArray Download::requestMethod() const
{
    return "GET";
}

QUrl Download::requestUrl() const
{
    return m_route.url();
}

QList<HttpExchange::Header> Download::requestHeaders() const
{
    QList<Header> headers;
    if (m_lastByte >= 0) {
        headers.append(Header("Range", QByteArray("Bytes=") + QByteArray::number(m_firstByte + m_bytesDone)
                                           + '-' + QByteArray::number(m_lastByte)));
        // A strong ETag only: a weak one may not go in If-Range.
        if (!m_expectedEtag.isEmpty() && !m_expectedEtag.startsWith("W/"))
            headers.append(Header("If-Range", m_expectedEtag));
    }
    // Offsets count bytes of the file itself, never of a compressed body.
    headers.append(Header("Accept-Encoding", "identity"));
    return headers;
}

qint64 Download::expectedBytes() const
{
    if (m_fileSize == 0 && !m_answerSeen) {
        // A first request of a file of unknown size says nothing yet, unless
        // the size the file must have is known ahead (SizeLimits).
        if (!m_limits.knowsSize())
            return -1;
        const qint64 end = m_endByte >= 0 ? qMin(m_endByte + 1, m_limits.expectedSize()) : m_limits.expectedSize();
        return qMax<qint64>(0, end - (m_firstByte + m_bytesDone));
    }
    return bytesLeft();
}

void Download::narrowTo(qint64 bytes)
{
    // Only a range of a file of known size, before the request goes out.
    if (m_fileSize == 0 || bytes <= 0)
        return;
    const qint64 end = m_endByte;
    const qint64 last = m_firstByte + m_bytesDone + bytes - 1;
    if (shrinkTo(last))
        emit RangeReleased(last + 1, end);
}

void Download::abort()
{
    if (!m_file)
        return;
    ++m_endGeneration;  // an answer's end still queued is void
    if (m_inFlight) {
        m_inFlight = false;
        m_pool->withdraw(this);
    }
    if (m_errorString.isEmpty()) {
        m_error = DownloadError::Killed;
        m_errorString = QStringLiteral("Part %1: aborted").arg(m_partNumber);
    }
    finish(false);
}

bool Download::HeadReceived(const HttpResponseHead &head)
{
    if (!m_file)
        return false;
    if (head.status >= 300 && head.status < 400 && head.hasHeader("location"))
        return followRedirect(head);
    if (!checkAnswer(head))
        return false;
    if (!m_answerSeen) {
        m_answerSeen = true;
        emit AnswerStarted();
    }
    return m_file != nullptr;
}

bool Download::followRedirect(const HttpResponseHead &head)
{
    switch (m_route.follow(head)) {
    case HttpRoute::Redirect::TooMany:
        fail(Failure::Fatal, DownloadError::Server, QStringLiteral("too many redirects"));
        break;
    case HttpRoute::Redirect::Refused:
        fail(Failure::Fatal, DownloadError::Server, QStringLiteral("refused redirect to %1")
                                 .arg(QString::fromLatin1(head.header("location"))));
        break;
    case HttpRoute::Redirect::Followed:
        qDebug().nospace() << "Part " << m_partNumber << " redirected to " << m_route.url().toString();
        m_redirected = true;
        break;
    }
    return false;
}

// Looks at the status and headers of an answer; false when its body must not be written.
bool Download::checkAnswer(const HttpResponseHead &head)
{
    const int status = head.status;
    HttpFields::ContentRange range;
    const bool haveRange = HttpFields::parseContentRange(head.header("content-range"), &range);
    if (status == 416 && haveRange && range.first < 0) {
        // Nothing of the file lies in the range: the part is complete when
        // the file ends before it.
        if (!admits(m_limits.refusal(range.total, RangeTotalSource)))
            return false;
        m_answerFileSize = range.total;
        if (m_fileSize > 0 && range.total != m_fileSize) {
            failChanged(QStringLiteral("the file changed on the server (size %1, expected %2)")
                                     .arg(range.total).arg(m_fileSize));
            return false;
        }
        if (range.total <= m_firstByte + m_bytesDone)
            m_beyondEnd = true;
        else
            fail(Failure::Fatal, DownloadError::Server, QStringLiteral("HTTP status 416"));
        return false;
    }
    if (status == 503 || status == 429) {
        // The server sheds load: every request to it waits, this one too.
        qint64 retryAfterMs = -1;
        if (!HttpFields::parseRetryAfter(head.header("retry-after"), QDateTime::currentDateTimeUtc(), &retryAfterMs))
            retryAfterMs = -1;
        if (m_pool->serverShedLoad(m_route.url(), retryAfterMs)) {
            fail(Failure::Shed, DownloadError::Server, QStringLiteral("HTTP status %1").arg(status));
        } else {
            fail(Failure::Fatal, DownloadError::Server,
                 QStringLiteral("the server is busy (HTTP status %1), and the run has waited "
                                                "for it as long as it may")
                                     .arg(status));
        }
        return false;
    }
    if (status >= 400 || status < 200 || (status >= 300 && status < 400)) {
        fail(status >= 500 ? Failure::Retryable : Failure::Fatal, DownloadError::Server,
             QStringLiteral("HTTP status %1").arg(status));
        return false;
    }
    const QByteArray etag = head.header("etag");
    if (!m_expectedEtag.isEmpty() && etag != m_expectedEtag) {
        failChanged(QStringLiteral("the file changed on the server (ETag %1, expected %2)")
                                 .arg(QString::fromLatin1(etag), QString::fromLatin1(m_expectedEtag)));
        return false;
    }
    if (status == 206) {
        if (!haveRange || range.first < 0) {
            fail(Failure::Fatal, DownloadError::Server, QStringLiteral("malformed Content-Range \"%1\"")
                                     .arg(QString::fromLatin1(head.header("content-range"))));
            return false;
        }
        // Without a total, the range itself must stay within the limits; its
        // last offset may be qint64's largest, which has no successor.
        const qint64 reach = range.last < std::numeric_limits<qint64>::max() ? range.last + 1 : range.last;
        const QString refusal = range.total >= 0
                                    ? m_limits.refusal(range.total, RangeTotalSource)
                                    : m_limits.excess(reach, QStringLiteral("Content-Range"));
        if (!admits(refusal))
            return false;
        if (m_fileSize > 0 && range.total != m_fileSize) {
            failChanged(QStringLiteral("the file changed on the server (size %1, expected %2)")
                                     .arg(range.total).arg(m_fileSize));
            return false;
        }
        if (m_fileSize == 0 && range.total > 0 && m_endByte >= 0)
            m_endByte = qMin(m_endByte, range.total - 1);
        m_streamOffset = range.first;
        m_answerWhole = false;
        m_answerFileSize = qMax<qint64>(range.total, 0);
    } else {
        // A whole body (the server ignored the range): its first byte is the file's first.
        m_streamOffset = 0;
        m_answerWhole = true;
        // A chunked body's Content-Length, if any, is no length: the limits
        // hold it as it arrives (BodyReceived()).
        qint64 length = -1;
        const bool lengthOk = !head.header("transfer-encoding").toLower().contains("chunked")
                              && HttpFields::parseContentLength(head.header("content-length"), &length);
        if (lengthOk && !admits(m_limits.refusal(length, QStringLiteral("Content-Length"))))
            return false;
        if (m_fileSize > 0 && lengthOk && length != m_fileSize) {
            failChanged(QStringLiteral("the file changed on the server (size %1, expected %2)")
                                     .arg(length).arg(m_fileSize));
            return false;
        }
        m_answerFileSize = lengthOk ? length : 0;
    }
    if (!m_answerSeen)
        m_answerEtag = etag;
    m_pool->serverAnswered(m_route.url());
    m_answerClock.start();
    m_answerStartBytes = m_bytesDone;
    if (m_streamOffset > m_firstByte + m_bytesDone) {
        fail(Failure::Fatal, DownloadError::Server, QStringLiteral("the server answered from offset %1 instead of %2")
                                 .arg(m_streamOffset).arg(m_firstByte + m_bytesDone));
        return false;
    }
    return true;
}

void Download::failChanged(const QString &message)
{
    fail(Failure::Fatal, DownloadError::Changed, message);
}

bool Download::admits(const QString &refusal)
{
    if (refusal.isEmpty())
        return true;
    fail(Failure::Fatal, DownloadError::TooLarge, refusal);
    return false;
}

// Writes the bytes of the body that fall into this part's range; false once
// nothing more of the body is wanted.
bool Download::BodyReceived(const char *data, qint64 size)
{
    if (!m_file || m_failure != Failure::None)
        return false;
    const qint64 writeFrom = m_firstByte + m_bytesDone;
    if (m_streamOffset < writeFrom) {
        const qint64 skipped = qMin(size, writeFrom - m_streamOffset);
        m_streamOffset += skipped;
        data += skipped;
        size -= skipped;
    }
    if (m_endByte >= 0)
        size = qMin(size, m_endByte - m_streamOffset + 1);
    if (size > 0 && !admits(m_limits.excess(m_streamOffset + size, QStringLiteral("the answer"))))
        return false;  // nothing past the bound is written
    if (size > 0) {
        m_pending.append(data, size);
        m_streamOffset += size;
        m_bytesDone += size;
    }
    // A range that is complete is in the file before anybody learns of it.
    if ((m_pending.size() >= WriteChunkBytes || rangeComplete()) && !writePending())
        return false;
    return !rangeComplete();
}

bool Download::writePending()
{
    if (m_pending.isEmpty())
        return true;
    const qint64 size = m_pending.size();
    const qint64 offset = m_firstByte + m_bytesDone - size;
    // A write may take less than it is given (a disk filling up): the
    // rest is written again, and a failure then tells why.
    qint64 written = m_file->pos() == offset || m_file->seek(offset) ? 0 : -1;
    while (written >= 0 && written < size) {
        const qint64 more = m_file->write(m_pending.constData() + written, size - written);
        written = more > 0 ? written + more : -1;
    }
    if (written < 0) {
        // What did not reach the file does not count as fetched.
        m_bytesDone -= size;
        m_pending.clear();
        fail(Failure::Fatal, DownloadError::Disk, QStringLiteral("cannot write %1: %2").arg(m_file->fileName(), m_file->errorString()));
        return false;
    }
    m_pending.clear();
    return true;
}

bool Download::rangeComplete() const
{
    if (m_beyondEnd)
        return true;
    return m_endByte >= 0 && m_firstByte + m_bytesDone > m_endByte;
}

void Download::ExchangeEnded(Outcome outcome, const QString &errorString)
{
    if (!m_inFlight || !m_file)
        return;
    m_inFlight = false;
    // What the answer brought is in the file before the part goes on or ends.
    writePending();
    // What follows may end the file and lead its owner into a nested event
    // loop or to deleting the pool: never beneath the connection's own call.
    const int generation = ++m_endGeneration;
    QMetaObject::invokeMethod(
        this, [this, generation, outcome, errorString] {
            if (generation == m_endGeneration && m_file)
                exchangeDone(outcome, errorString);
        },
        Qt::QueuedConnection);
}

void Download::exchangeDone(Outcome outcome, const QString &errorString)
{
    if (outcome == Outcome::Unanswered && m_failure == Failure::None && !rangeComplete()) {
        if (m_route.mayResendUnanswered()) {
            sendRequest();
            return;
        }
        retryOrFail(DownloadError::Network, errorString);
        return;
    }
    if (m_failure == Failure::Fatal) {
        finish(false);
        return;
    }
    if (m_failure == Failure::Shed) {
        // Goes again once the server's pause is over; the pause itself is bounded.
        m_errorString.clear();
        sendRequest();
        return;
    }
    if (outcome == Outcome::TooSlow && m_failure == Failure::None && !rangeComplete()) {
        // The server is not to blame as a whole: the range goes again at once.
        retryOrFail(DownloadError::Network, errorString, false);
        return;
    }
    if (m_failure == Failure::None) {
        if (rangeComplete()) {
            finish(true);
            return;
        }
        if (m_redirected) {
            sendRequest();
            return;
        }
        if (m_endByte < 0 && outcome == Outcome::Answered) {
            finish(true);  // a whole file of unknown size, ended by the server
            return;
        }
    }

    QString reason;
    DownloadError cause = DownloadError::Network;
    if (m_failure == Failure::Retryable) {
        reason = m_errorString;
        cause = m_error;
    } else if (outcome != Outcome::Answered) {
        reason = errorString;
    } else {
        reason = QStringLiteral("the answer ended after %1 of %2 bytes")
                     .arg(m_bytesDone).arg(m_endByte - m_firstByte + 1);
    }
    retryOrFail(cause, reason);
}

void Download::retryOrFail(DownloadError cause, const QString &reason, bool serverTrouble)
{
    if (m_attempt < MaxRetries) {
        ++m_attempt;
        m_errorString.clear();
        if (serverTrouble && !m_pool->serverFailed(m_route.url())) {
            fail(Failure::Fatal, cause, reason + QStringLiteral(", and the run has waited for the server as long as it may"));
            finish(false);
            return;
        }
        qDebug().nospace() << "Part " << m_partNumber << " retry " << m_attempt << " from offset "
                           << m_firstByte + m_bytesDone << " (" << reason << ")";
        sendRequest();
        return;
    }
    m_failure = Failure::None;
    m_errorString.clear();
    fail(Failure::Fatal, cause, reason);
    finish(false);
}

void Download::fail(Failure kind, DownloadError cause, const QString &message)
{
    m_failure = kind;
    if (m_errorString.isEmpty() || kind == Failure::Fatal) {
        m_error = cause;
        m_errorString = message.startsWith(QLatin1String("Part "))
                            ? message
                            : QStringLiteral("Part %1: %2").arg(m_partNumber).arg(message);
    }
}

void Download::finish(bool ok)
{
    // What arrived before an abort stays, for a later run to go on from.
    if (m_file && !writePending())
        ok = false;
    m_file = nullptr;
    m_succeeded = ok;
    if (ok) {
        m_errorString.clear();
        m_error = DownloadError::NoError;
    } else if (m_errorString.isEmpty()) {
        m_error = DownloadError::Network;
        m_errorString = QStringLiteral("Part %1: failed").arg(m_partNumber);
    }
    qDebug().nospace() << "Part " << m_partNumber << " download finished";
    emit DownloadFinished();
}
