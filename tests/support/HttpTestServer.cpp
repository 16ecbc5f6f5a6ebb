#include "HttpTestServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const QByteArray HeadEnd = "\r\n\r\n";
const char KeepAliveProperty[] = "keepAlive";
const char ServerProperty[] = "httpTestServer";
const char ConnectionProperty[] = "connectionNumber";

bool keptAlive(QTcpSocket *socket)
{
    return socket->property(KeepAliveProperty).toBool();
}
const char TlsHandshakeRecord = 0x16;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

HttpTestServer::HttpTestServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    m_server->listen(QHostAddress::LocalHost, 0);
}

HttpTestServer::~HttpTestServer() = default;

quint16 HttpTestServer::port() const
{
    return m_server->serverPort();
}

QUrl HttpTestServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void HttpTestServer::route(const QByteArray &path, Handler handler)
{
    m_routes.insert(path, std::move(handler));
}

QList<HttpTestServer::Request> HttpTestServer::requestsFor(const QByteArray &path) const
{
    QList<Request> found;
    for (const Request &request : m_requests) {
        if (request.path == path)
            found.append(request);
    }
    return found;
}

void HttpTestServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setProperty(KeepAliveProperty, m_keepAlive);
        socket->setProperty(ServerProperty, QVariant::fromValue<QObject *>(this));
        ++m_accepted;
        socket->setProperty(ConnectionProperty, m_accepted);
        m_mostOpen = qMax(m_mostOpen, ++m_open);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --m_open;
            m_buffers.remove(socket);
            m_queued.remove(socket);
            m_answering.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.startsWith(TlsHandshakeRecord)) {
        // A TLS client at a plain HTTP port: answer as a plain server does.
        buffer.clear();
        respond(socket, 400, "<html><body>plain HTTP port</body></html>",
                {{"Content-Type", "text/html"}});
        return;
    }
    for (int end = buffer.indexOf(HeadEnd); end >= 0; end = buffer.indexOf(HeadEnd)) {
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + HeadEnd.size());
        if (lines.isEmpty())
            continue;
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() < 2)
            continue;
        Request request;
        request.connection = socket->property(ConnectionProperty).toInt();
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        request.path = request.target.left(request.target.indexOf('?') < 0
                                               ? request.target.size()
                                               : request.target.indexOf('?'));
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                       lines.at(i).mid(colon + 1).trimmed());
        }
        m_requests.append(request);
        m_queued[socket].append(request);
    }
    if (!m_answering.contains(socket))
        dispatchNext(socket);
}

void HttpTestServer::dispatchNext(QTcpSocket *socket)
{
    m_answering.remove(socket);
    QList<Request> &queue = m_queued[socket];
    if (queue.isEmpty())
        return;
    const Request request = queue.takeFirst();
    if (keptAlive(socket))
        m_answering.insert(socket);  // until answerDone()
    dispatch(request, socket);
    if (!keptAlive(socket)) {
        // Each answer closes the connection: the rest is never answered.
        queue.clear();
    }
}

void HttpTestServer::dispatch(const Request &request, QTcpSocket *socket)
{
    const auto handler = m_routes.constFind(request.path);
    if (handler == m_routes.constEnd()) {
        respond(socket, 404, "<html><body>not found</body></html>",
                {{"Content-Type", "text/html"}});
        return;
    }
    (*handler)(request, socket);
}

void HttpTestServer::writeHead(QTcpSocket *socket, int status, const QList<Header> &headers)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const Header &header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head += keptAlive(socket) ? QByteArray("\r\n") : QByteArray("Connection: close\r\n\r\n");
    socket->write(head);
}

void HttpTestServer::closeWhenWritten(QTcpSocket *socket)
{
    // disconnectFromHost() waits for the write buffer to drain.
    socket->disconnectFromHost();
}

void HttpTestServer::answerDone(QTcpSocket *socket)
{
    if (!keptAlive(socket)) {
        closeWhenWritten(socket);
        return;
    }
    auto *server = qobject_cast<HttpTestServer *>(socket->property(ServerProperty).value<QObject *>());
    if (server) {
        QMetaObject::invokeMethod(
            server, [server, guard = QPointer<QTcpSocket>(socket)] {
                if (guard)
                    server->dispatchNext(guard);
            },
            Qt::QueuedConnection);
    }
}

void HttpTestServer::respond(QTcpSocket *socket, int status, const QByteArray &body,
                             const QList<Header> &headers)
{
    QList<Header> all = headers;
    all.append(Header("Content-Length", QByteArray::number(body.size())));
    writeHead(socket, status, all);
    socket->write(body);
    answerDone(socket);
}

void HttpTestServer::respondJson(QTcpSocket *socket, const QByteArray &json)
{
    respond(socket, 200, json, {{"Content-Type", "application/json"}});
}

bool HttpTestServer::parseRange(const QByteArray &value, qint64 *first, qint64 *last)
{
    const QByteArray lower = value.trimmed().toLower();
    if (!lower.startsWith("bytes="))
        return false;
    const QList<QByteArray> bounds = lower.mid(6).split('-');
    if (bounds.size() != 2)
        return false;
    bool okFirst = false;
    bool okLast = false;
    *first = bounds.at(0).toLongLong(&okFirst);
    *last = bounds.at(1).toLongLong(&okLast);
    return okFirst && okLast && *first <= *last;
}

void HttpTestServer::serveContent(const QByteArray &path, const QByteArray &content)
{
    serveContent(path, content, ContentOptions());
}

void HttpTestServer::serveContent(const QByteArray &path, const QByteArray &content,
                                  const ContentOptions &options)
{
    route(path, contentHandler(content, options));
}

HttpTestServer::Handler HttpTestServer::contentHandler(const QByteArray &content,
                                                       const ContentOptions &options)
{
    return [content, options](const Request &request, QTcpSocket *socket) {
        QList<Header> headers = options.extraHeaders;
        headers.append(Header("Accept-Ranges", "bytes"));
        if (!options.etag.isEmpty())
            headers.append(Header("ETag", options.etag));

        const qint64 size = content.size();
        qint64 first = 0;
        qint64 last = size - 1;
        int status = 200;
        if (options.honourRange && parseRange(request.header("range"), &first, &last)) {
            if (first >= size) {
                respond(socket, 416, QByteArray(),
                        {{"Content-Range", "bytes */" + QByteArray::number(size)}});
                return;
            }
            last = qMin(last, size - 1);
            status = 206;
            const qint64 total = options.reportedTotal >= 0 ? options.reportedTotal : size;
            headers.append(Header("Content-Range", "bytes " + QByteArray::number(first) + '-'
                                                 + QByteArray::number(last) + '/'
                                                 + QByteArray::number(total)));
        }
        QByteArray body = content.mid(first, last - first + 1);
        if (options.sendLength)
            headers.append(Header("Content-Length", QByteArray::number(body.size())));
        if (!options.sendLength)
            socket->setProperty(KeepAliveProperty, false);  // the body ends with the connection
        writeHead(socket, status, headers);
        if (request.method == "HEAD") {
            answerDone(socket);
            return;
        }
        if (options.stallAfter >= 0 && options.stallAfter < body.size()) {
            socket->write(body.left(options.stallAfter));
            return;  // the connection stays open and silent
        }
        if (options.dropAfter >= 0 && options.dropAfter < body.size()) {
            socket->write(body.left(options.dropAfter));
            closeWhenWritten(socket);  // fewer bytes than announced
            return;
        }
        socket->write(body);
        answerDone(socket);
    };
}
