#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QUrl>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A small scripted HTTP/1.1 server on 127.0.0.1 for tests that need a peer
// which misbehaves on purpose: handlers write whatever bytes they like to the
// socket, when they like.
class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target;  // path and query, as sent
        QByteArray path;    // target without the query
        QHash<QByteArray, QByteArray> headers;  // names in lower case
        int connection = 0;  // the connection it came on: 1 for the first accepted, and so on
        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    };
    using Header = QPair<QByteArray, QByteArray>;
    using Handler = std::function<void(const Request &, QTcpSocket *)>;

    // How serveContent() answers; the defaults give a well-behaved server.
    struct ContentOptions
    {
        bool honourRange = true;     // false: answer 200 with the whole body
        QByteArray etag;             // sent as ETag when not empty
        bool sendLength = true;      // false: no Content-Length (body ends with the connection)
        qint64 dropAfter = -1;       // close the connection after this many body bytes
        qint64 stallAfter = -1;      // stop sending (connection kept open) after this many body bytes
        qint64 reportedTotal = -1;   // total announced in Content-Range (-1: the real size)
        QList<Header> extraHeaders;
    };

    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    quint16 port() const;
    QUrl url(const QString &pathAndQuery = QString()) const;

    // Whether complete answers leave the connection open for the next
    // request (as a real server does); by default every answer closes it.
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }
    // Connections accepted so far, and the most that were open at once.
    int acceptedConnections() const { return m_accepted; }
    int mostOpenConnections() const { return m_mostOpen; }

    // The handler for one path (without query); unknown paths get a 404.
    void route(const QByteArray &path, Handler handler);
    // Serves `content` at `path` for HEAD and GET, with Range support.
    void serveContent(const QByteArray &path, const QByteArray &content,
                      const ContentOptions &options);
    void serveContent(const QByteArray &path, const QByteArray &content);
    // The handler serveContent() installs, for routes that answer differently
    // per method or per request (e.g. HEAD one way, GET another).
    static Handler contentHandler(const QByteArray &content, const ContentOptions &options);

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requestsFor(const QByteArray &path) const;
    void clearRequests() { m_requests.clear(); }

    // Writes a complete response and, unless the connection is kept alive,
    // closes it once it is sent.
    static void respond(QTcpSocket *socket, int status, const QByteArray &body,
                        const QList<Header> &headers = {});
    static void respondJson(QTcpSocket *socket, const QByteArray &json);
    // Writes the status line and headers only; the handler sends the body.
    static void writeHead(QTcpSocket *socket, int status, const QList<Header> &headers);
    // Closes after everything queued has been written.
    static void closeWhenWritten(QTcpSocket *socket);
    // After a complete answer: closes, unless the connection is kept alive.
    static void answerDone(QTcpSocket *socket);

    // Parses "bytes=a-b" (any letter case); false when absent or malformed.
    static bool parseRange(const QByteArray &value, qint64 *first, qint64 *last);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void dispatch(const Request &request, QTcpSocket *socket);
    // A kept-alive connection answers its requests one after the other, in
    // the order they came, as a real server does.
    void dispatchNext(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    QHash<QByteArray, Handler> m_routes;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, QList<Request>> m_queued;  // requests waiting for the answer before them
    QSet<QTcpSocket *> m_answering;
    QList<Request> m_requests;
    int m_accepted = 0;
    int m_open = 0;
    int m_mostOpen = 0;
    bool m_keepAlive = false;
};
