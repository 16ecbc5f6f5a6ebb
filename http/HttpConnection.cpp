#include "http/HttpConnection.h"

#include "http/HttpFields.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <cstring>
#include <utility>

namespace {

// What one read takes from the socket; pieces of this size go to the file.
constexpr qint64 ReadChunkSize = 256 * 1024;
// What the socket may hold before it waits for us to read.
constexpr qint64 SocketBufferSize = 4 * 1024 * 1024;
// A longer answer head is refused, and so are blank lines and interim
// answers before the head that add up to more; a longer trailer too.
constexpr int MaxHeadSize = 64 * 1024;
// An unwanted body up to this size is read and thrown away, so that the
// connection stays usable; a longer one closes the connection.
constexpr qint64 MaxSkippedBody = 64 * 1024;

const QByteArray UserAgent = "kolu-updater";

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl &url)
{
    return url.port(isHttps(url) ? 443 : 80);
}

QByteArray hostHeaderOf(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray targetOf(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// The request target for an HTTP proxy: the whole URL but its fragment and user info.
QByteArray absoluteTargetOf(const QUrl &url)
{
    return url.scheme().toLower().toLatin1() + "://" + hostHeaderOf(url) + targetOf(url);
}

QString proxyKeyOf(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
        return QStringLiteral(" via http://%1:%2").arg(proxy.hostName().toLower()).arg(proxy.port());
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral(" via socks5://%1:%2").arg(proxy.hostName().toLower()).arg(proxy.port());
    default:
        return QString();
    }
}

// Whether the line that ends `text` is empty: the end of a head.
bool endsWithEmptyLine(const QByteArray &text)
{
    return text == "\r\n" || text == "\n" || text.endsWith("\n\r\n") || text.endsWith("\n\n");
}

} // namespace

HttpConnection::HttpConnection(const QUrl &server, int transferTimeoutMs, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_proxy(proxyFor(server))
    , m_serverKey(serverKeyOf(server))
    , m_timer(new QTimer(this))
    , m_timeoutMs(transferTimeoutMs)
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
}

HttpConnection::~HttpConnection()
{
    if (m_socket) {
        // The socket may be in the middle of a signal: it goes later.
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->setParent(nullptr);
        m_socket->deleteLater();
    }
}

void HttpConnection::setSlowWindow(int milliseconds)
{
    m_slowWindowMs = milliseconds > 0 ? milliseconds : DefaultSlowWindowMs;
}

QString HttpConnection::serverKeyOf(const QUrl &url)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
           + QString::number(portOf(url)) + proxyKeyOf(proxyFor(url));
}

QNetworkProxy HttpConnection::proxyFor(const QUrl &url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : proxies) {
        switch (proxy.type()) {
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
        case QNetworkProxy::NoProxy:
            return proxy;
        default:
            break;  // not one a plain socket can go through: the next one
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

void HttpConnection::send(HttpExchange *exchange)
{
    if (m_closed || !exchange) {
        if (exchange)
            exchange->ExchangeEnded(HttpExchange::Outcome::Unanswered, QStringLiteral("connection closed"));
        return;
    }
    m_entries.append({exchange, exchange->requestMethod(), false});
    if (!m_socket && !m_detached)
        connectSocket();
    else
        writePending();
    if (!m_timer->isActive())
        restartTimer();
    m_wantedMore = wantsMore();
}

RequestsAhead HttpConnection::requestsAhead() const
{
    RequestsAhead::Measured measured;
    measured.roundTripUs = m_roundTripUs;
    measured.bytes = m_carriedBytes + m_answerBytes;
    measured.busyUs = m_carriedUs + (m_answerClock.isValid() ? m_answerClock.nsecsElapsed() / 1000 : 0);
    return RequestsAhead(measured);
}

bool HttpConnection::wantsMore() const
{
    return canPipeline() && !answerEndsEarly()
           && requestsAhead().wantsMore(load(), bytesAhead(UnknownAnswerGuess));
}

bool HttpConnection::answerEndsEarly() const
{
    // The connection closes when the exchange stops reading a long rest.
    if (m_entries.isEmpty() || m_state != ReadState::Body || m_skipBody)
        return false;
    const HttpExchange *exchange = m_entries.first().exchange;
    const qint64 wanted = exchange ? exchange->expectedBytes() : 0;
    return wanted >= 0 && m_remaining - wanted > MaxSkippedBody;
}

void HttpConnection::noteRoundTrip(qint64 microseconds)
{
    m_roundTripUs = m_roundTripUs < 0 ? microseconds : qMin(m_roundTripUs, microseconds);
}

void HttpConnection::noteRoom()
{
    const bool wanted = wantsMore();
    if (wanted && !m_wantedMore) {
        m_wantedMore = true;
        emit wantsMoreNow();
        return;
    }
    m_wantedMore = wanted;
}

qint64 HttpConnection::bytesAhead(qint64 unknownGuess) const
{
    qint64 bytes = 0;
    for (const Entry &entry : m_entries) {
        const qint64 expected = entry.exchange ? entry.exchange->expectedBytes() : 0;
        bytes += expected >= 0 ? expected : unknownGuess;
    }
    return bytes;
}

bool HttpConnection::isFollowed(const HttpExchange *exchange) const
{
    for (qsizetype i = 0; i + 1 < m_entries.size(); ++i) {
        if (m_entries.at(i).exchange == exchange)
            return true;
    }
    return false;
}

void HttpConnection::assumeKeepsAlive(bool assumed)
{
    if (m_keepAliveAssumed == assumed)
        return;
    m_keepAliveAssumed = assumed;
    noteRoom();
}

void HttpConnection::open()
{
    if (!m_socket && !m_closed && !m_detached)
        connectSocket();
}

void HttpConnection::detachFromNetwork()
{
    if (m_socket || m_closed)
        return;
    m_detached = true;
    m_connected = true;
}

bool HttpConnection::receive(const char *data, qint64 size)
{
    if (!m_detached || m_closed)
        return false;
    restartTimer();
    return consume(data, size);
}

void HttpConnection::connectSocket()
{
    m_readBuffer.resize(ReadChunkSize);
    if (isHttps(m_server)) {
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        connect(socket, &QSslSocket::encrypted, this, &HttpConnection::onConnected);
        connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            QStringList texts;
            for (const QSslError &error : errors)
                texts.append(error.errorString());
            fail(QStringLiteral("TLS: ") + texts.join(QStringLiteral("; ")));
        });
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &HttpConnection::onConnected);
    }
    m_socket->setReadBufferSize(SocketBufferSize);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpConnection::onSocketError);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::restartTimer);
    // The socket never looks up a proxy of its own: it goes where m_proxy says.
    const bool viaHttpProxy = m_proxy.type() == QNetworkProxy::HttpProxy;
    if (auto *socket = qobject_cast<QSslSocket *>(m_socket)) {
        // A CONNECT tunnel through an HTTP proxy; TLS with the server inside it.
        socket->setProxy(m_proxy);
        socket->connectToHostEncrypted(m_server.host(), quint16(portOf(m_server)));
    } else if (viaHttpProxy) {
        m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        m_absoluteTargets = true;
        m_socket->connectToHost(m_proxy.hostName(), m_proxy.port());
    } else {
        m_socket->setProxy(m_proxy);
        m_socket->connectToHost(m_server.host(), quint16(portOf(m_server)));
    }
}

void HttpConnection::onConnected()
{
    m_connected = true;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    writePending();
    restartTimer();
}

QByteArray HttpConnection::requestText(const Entry &entry) const
{
    const QUrl url = entry.exchange->requestUrl();
    const QByteArray target = m_absoluteTargets ? absoluteTargetOf(url) : targetOf(url);
    QByteArray text = entry.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeaderOf(url)
                      + "\r\nUser-Agent: " + UserAgent + "\r\n";
    const QList<HttpExchange::Header> headers = entry.exchange->requestHeaders();
    for (const HttpExchange::Header &header : headers)
        text += header.first + ": " + header.second + "\r\n";
    return text + "\r\n";
}

void HttpConnection::writePending()
{
    if (!m_connected || m_closed)
        return;
    QByteArray text;
    for (qsizetype i = 0; i < m_entries.size();) {
        Entry &entry = m_entries[i];
        if (entry.written) {
            ++i;
            continue;
        }
        if (!entry.exchange) {
            m_entries.removeAt(i);  // cancelled before it went out
            continue;
        }
        text += requestText(entry);
        entry.written = true;
        if (i == 0) {
            // Nothing goes before it: its head comes a round trip from now.
            m_roundTripClock.start();
            m_timingRequest = true;
        }
        ++i;
    }
    if (!text.isEmpty() && m_socket)
        m_socket->write(text);
}

void HttpConnection::restartTimer()
{
    if (m_closed)
        return;
    if (!m_entries.isEmpty() && m_timeoutMs > 0)
        m_timer->start(m_timeoutMs);
    else
        m_timer->stop();
}

void HttpConnection::onReadyRead()
{
    // A handler that waits in a nested event loop must not see this
    // connection read on beneath it: the rest waits in the socket.
    if (m_reading)
        return;
    m_reading = true;
    restartTimer();
    while (m_socket && m_socket->bytesAvailable() > 0) {
        const qint64 got = m_socket->read(m_readBuffer.data(), m_readBuffer.size());
        if (got <= 0 || !consume(m_readBuffer.constData(), got) || !noteReceived(got))
            break;
    }
    m_reading = false;
}

bool HttpConnection::noteReceived(qint64 bytes)
{
    if (m_closed || m_entries.isEmpty()) {
        m_windowClock.invalidate();
        return !m_closed;
    }
    if (!m_windowClock.isValid()) {
        m_windowClock.start();
        m_windowBytes = 0;
    }
    m_windowBytes += bytes;
    if (m_windowClock.elapsed() < m_slowWindowMs)
        return true;
    if (m_windowBytes >= MinBytesPerWindow) {
        m_windowClock.start();
        m_windowBytes = 0;
        return true;
    }
    m_tooSlow = true;
    fail(QStringLiteral("too slow: %1 bytes in %2 ms").arg(m_windowBytes).arg(m_windowClock.elapsed()));
    return false;
}

bool HttpConnection::consume(const char *data, qint64 size)
{
    while (size > 0 && !m_closed) {
        if (m_entries.isEmpty() || !m_entries.first().written) {
            fail(QStringLiteral("the server sent data that nobody asked for"));
            return false;
        }
        switch (m_state) {
        case ReadState::Head:
        case ReadState::ChunkSize:
        case ReadState::ChunkDataEnd:
        case ReadState::Trailer: {
            const void *newline = std::memchr(data, '\n', size_t(size));
            const qint64 taken = newline ? static_cast<const char *>(newline) - data + 1 : size;
            m_head.append(data, taken);
            data += taken;
            size -= taken;
            if (m_state == ReadState::Head)
                m_headBytes += taken;
            if (m_head.size() > MaxHeadSize || m_headBytes > MaxHeadSize) {
                fail(QStringLiteral("the answer's head is too long"));
                return false;
            }
            if (!newline)
                break;
            if (m_state == ReadState::Head) {
                if (m_head == "\r\n" || m_head == "\n")
                    m_head.clear();  // blank lines before the status line
                else if (endsWithEmptyLine(m_head) && !parseHead())
                    return false;
            } else if (m_state == ReadState::ChunkSize) {
                const bool ok = HttpFields::parseChunkSize(m_head, &m_remaining);
                m_head.clear();
                if (!ok) {
                    fail(QStringLiteral("malformed chunk size"));
                    return false;
                }
                m_state = m_remaining == 0 ? ReadState::Trailer : ReadState::ChunkData;
            } else if (m_state == ReadState::ChunkDataEnd) {
                // A chunk's data ends with its line end and nothing more.
                const bool lineEnd = m_head == "\r\n" || m_head == "\n";
                m_head.clear();
                if (!lineEnd) {
                    fail(QStringLiteral("a chunk is longer than its size"));
                    return false;
                }
                m_state = ReadState::ChunkSize;
            } else if (endsWithEmptyLine(m_head)) {
                m_head.clear();
                endAnswer();
            }
            break;
        }
        case ReadState::Body:
        case ReadState::ChunkData: {
            const qint64 piece = qMin(size, m_remaining);
            if (!deliverBody(data, piece))
                return false;
            data += piece;
            size -= piece;
            m_remaining -= piece;
            if (m_remaining == 0) {
                if (m_state == ReadState::Body)
                    endAnswer();
                else
                    m_state = ReadState::ChunkDataEnd;
            }
            break;
        }
        case ReadState::UntilClose:
            if (!deliverBody(data, size))
                return false;
            size = 0;
            break;
        }
    }
    return !m_closed;
}

bool HttpConnection::parseHead()
{
    // The head stays in m_head until its answer is under way: a connection
    // that fails on it has had an answer begin (see shutDown()).
    const QList<QByteArray> lines = m_head.split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    bool ok = false;
    const int status = statusLine.value(1).toInt(&ok);
    const QByteArray version = statusLine.value(0);
    if (!ok || !version.startsWith("HTTP/")) {
        fail(QStringLiteral("malformed answer \"%1\"").arg(QString::fromLatin1(lines.first().trimmed())));
        return false;
    }
    if (status >= 100 && status < 200) {
        m_head.clear();
        return true;  // an interim answer; the real one follows
    }
    m_headBytes = 0;

    if (std::exchange(m_timingRequest, false))
        noteRoundTrip(m_roundTripClock.nsecsElapsed() / 1000);
    m_answerClock.start();
    m_answerBytes = 0;

    HttpResponseHead head;
    head.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        auto existing = head.headers.find(name);
        if (existing == head.headers.end())
            head.headers.insert(name, value);
        else
            *existing += ", " + value;
    }

    const Entry &entry = m_entries.first();
    const QByteArray connection = head.header("connection").toLower();
    m_closeAfterAnswer = connection.contains("close")
                         || (version != "HTTP/1.1" && !connection.contains("keep-alive"));
    const bool noBody = entry.method == "HEAD" || status == 204 || status == 304;
    qint64 length = 0;
    if (noBody) {
        m_state = ReadState::Body;
        m_remaining = 0;
    } else if (head.header("transfer-encoding").toLower().contains("chunked")) {
        m_state = ReadState::ChunkSize;
    } else if (head.hasHeader("content-length")) {
        // Where the body ends is not known: nothing after it can be read.
        if (!HttpFields::parseContentLength(head.header("content-length"), &length)) {
            fail(QStringLiteral("malformed Content-Length \"%1\"")
                     .arg(QString::fromLatin1(head.header("content-length"))));
            return false;
        }
        // Only a counter: an answer that announces more than its reader
        // wants is stopped by the reader, not read to its end.
        m_state = ReadState::Body;
        m_remaining = length;
    } else {
        m_state = ReadState::UntilClose;
        m_closeAfterAnswer = true;
    }
    m_head.clear();
    const bool firstAnswer = m_answersDone == 0;
    if (m_closeAfterAnswer)
        m_closing = true;
    else
        m_keepsAlive = true;  // the next request may follow before this answer ends
    if (firstAnswer)
        emit pipeliningShown(m_keepsAlive);
    if (m_closed)
        return false;
    m_skipBody = false;

    HttpExchange *exchange = entry.exchange;
    const bool wanted = exchange && exchange->HeadReceived(head);
    if (m_closed)
        return false;
    if (!wanted && m_state == ReadState::Body && m_remaining > MaxSkippedBody) {
        stopAnswer(QStringLiteral("answer not wanted"));
        return false;
    }
    if (!wanted && m_state == ReadState::UntilClose) {
        stopAnswer(QStringLiteral("answer not wanted"));
        return false;
    }
    m_skipBody = !wanted;
    if (m_state == ReadState::Body && m_remaining == 0)
        endAnswer();
    return !m_closed;
}

bool HttpConnection::deliverBody(const char *data, qint64 size)
{
    m_answerBytes += size;
    HttpExchange *exchange = m_entries.first().exchange;
    if (m_skipBody || !exchange)
        return true;
    if (exchange->BodyReceived(data, size) || m_closed) {
        if (!m_closed)
            noteRoom();
        return !m_closed;
    }
    // The exchange wants no more: skip a short rest, else give up the connection.
    if (m_state == ReadState::Body && m_remaining - size <= MaxSkippedBody) {
        m_skipBody = true;
        return true;
    }
    stopAnswer(QStringLiteral("answer not read to its end"));
    return false;
}

void HttpConnection::stopAnswer(const QString &reason)
{
    const Entry entry = m_entries.takeFirst();
    if (entry.exchange)
        entry.exchange->ExchangeEnded(HttpExchange::Outcome::Answered, QString());
    close(reason);
}

void HttpConnection::endAnswer()
{
    const Entry entry = m_entries.takeFirst();
    m_state = ReadState::Head;
    m_skipBody = false;
    const bool closeNow = m_closeAfterAnswer;
    ++m_answersDone;
    if (m_answerClock.isValid()) {
        m_carriedBytes += m_answerBytes;
        m_carriedUs += m_answerClock.nsecsElapsed() / 1000;
        m_answerClock.invalidate();
        m_answerBytes = 0;
    }
    if (entry.exchange)
        entry.exchange->ExchangeEnded(HttpExchange::Outcome::Answered, QString());
    if (m_closed)
        return;
    if (closeNow) {
        close(QStringLiteral("the server closes the connection"));
        return;
    }
    restartTimer();
    emit exchangeEnded();
}

void HttpConnection::cancel(HttpExchange *exchange)
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        Entry &entry = m_entries[i];
        if (entry.exchange != exchange)
            continue;
        if (!entry.written) {
            m_entries.removeAt(i);
            restartTimer();
            emit exchangeEnded();
            return;
        }
        entry.exchange = nullptr;
        const bool underWay = i == 0 && (m_state != ReadState::Head || !m_head.isEmpty());
        if (underWay && !(m_state == ReadState::Body && m_remaining <= MaxSkippedBody))
            close(QStringLiteral("answer not wanted"));
        return;
    }
}

void HttpConnection::onDisconnected()
{
    // What the server sent before it closed is still to be read.
    if (m_socket && m_socket->bytesAvailable() > 0)
        onReadyRead();
    if (m_closed)
        return;
    if (m_state == ReadState::UntilClose && !m_entries.isEmpty()) {
        m_closeAfterAnswer = true;
        endAnswer();
        return;
    }
    if (!m_entries.isEmpty() && m_entries.first().written)
        fail(QStringLiteral("the server closed the connection"));
    else
        close(QStringLiteral("the server closed the connection"));
}

void HttpConnection::onSocketError()
{
    if (!m_socket || m_closed)
        return;
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return;  // disconnected() follows and reads what is left
    fail(m_socket->errorString());
}

void HttpConnection::onTimeout()
{
    fail(QStringLiteral("no data for %1 ms").arg(m_timeoutMs));
}

void HttpConnection::fail(const QString &reason)
{
    shutDown(reason, true);
}

void HttpConnection::close(const QString &reason)
{
    shutDown(reason, false);
}

void HttpConnection::shutDown(const QString &reason, bool failed)
{
    if (m_closed)
        return;
    m_closed = true;
    m_closing = true;
    m_timer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // A connection that served answers before and breaks before the next
    // answer begins was most likely closed by the server while idle (a
    // server or proxy that does not keep connections, or its idle timeout):
    // not the request's fault, which may go again on a new connection.
    const bool answerBegun = m_state != ReadState::Head || !m_head.isEmpty();
    const bool staleReuse = m_answersDone > 0 && !answerBegun;
    // Requests sent one behind the other before any answer here showed that
    // the server takes them so: a server that breaks the connection then
    // may not, and none of them is to blame.
    const bool sentAheadInVain = m_keepAliveAssumed && !m_keepsAlive && m_answersDone == 0 && !answerBegun
                                 && m_entries.size() > 1 && m_entries.at(1).written;
    const QList<Entry> entries = std::exchange(m_entries, {});
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const Entry &entry = entries.at(i);
        if (!entry.exchange)
            continue;
        // The first request sent is the one the failure belongs to; the
        // others were never answered and may go again elsewhere.
        const bool failedHere = failed && i == 0 && !staleReuse && !sentAheadInVain;
        const HttpExchange::Outcome failure = m_tooSlow ? HttpExchange::Outcome::TooSlow
                                                        : HttpExchange::Outcome::Failed;
        entry.exchange->ExchangeEnded(failedHere ? failure : HttpExchange::Outcome::Unanswered, reason);
    }
    if (sentAheadInVain)
        emit pipeliningShown(false);
    emit closed();
}
