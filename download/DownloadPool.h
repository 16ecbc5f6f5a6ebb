#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class HttpConnection;
class HttpExchange;
class QUrl;

// The connections of one update run, shared by every file it downloads.
//
// At most maxConnections() connections are open at once; they stay open
// between requests, so later requests, of the same file or another, reuse
// them without a new handshake. Requests wait in one queue ordered by their
// order key (the file's place in the run first, then the offset), so earlier
// files finish first. A request goes to an idle connection, else to a new one
// while the cap allows, else behind the request under way on a connection
// whose server keeps connections alive, so that no connection waits a round
// trip between two requests.
class DownloadPool : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultMaxConnections = 16;
    // Requests on one connection at a time: the one being answered and the next,
    static constexpr int DefaultPipelineDepth = 2;
    // and more while the answers on it are short, so that short answers do
    // not leave the connection waiting for the next request's round trip.
    static constexpr int MaxPipelineDepth = 8;
    static constexpr qint64 ShortPipelineBytes = 256 * 1024;
    // What an answer of unknown length is taken to bring.
    static constexpr qint64 UnknownAnswerGuess = 64 * 1024;

    explicit DownloadPool(QObject *parent = nullptr);
    ~DownloadPool() override;

    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }
    void setPipelineDepth(int depth);
    int pipelineDepth() const { return m_pipelineDepth; }
    // Requests the connections can carry at once, pipelined ones included.
    int capacity() const { return m_maxConnections * m_pipelineDepth; }
    int connectionCount() const { return int(m_connections.size()); }

    // A new key for ordering the requests of one file after those of the files before it.
    qint64 nextFileOrder() { return m_nextFileOrder++; }

    // Queues `exchange` (which must stay alive until it has ended or been
    // withdrawn); its handlers are called as its answer arrives.
    void submit(HttpExchange *exchange, qint64 fileOrder, qint64 position);
    // Takes `exchange` back, queued or under way; none of its handlers is called any more.
    void withdraw(HttpExchange *exchange);

    // Opens connections to the server of `url` ahead of the requests, up to
    // `count` of them (within the cap), so that the first requests find them
    // ready.
    void warmUp(const QUrl &url, int count);
    // Connections that could take a request now: open and idle, or not yet
    // opened within the cap.
    int spareConnections() const;
    int waitingCount() const { return int(m_waiting.size()); }
    // Whether another request waits behind `exchange` on its connection, so
    // that ending its answer early would cost that request too.
    bool isFollowed(const HttpExchange *exchange) const;

signals:
    // Nothing waits and a connection could take a request: a good moment to
    // split a long range that is under way.
    void connectionsSpare();

private:
    struct Waiting
    {
        qint64 fileOrder = 0;
        qint64 position = 0;
        quint64 sequence = 0;
        HttpExchange *exchange = nullptr;
        QString serverKey;
    };

    // HttpConnection::serverKeyOf(), looked up once per server and run: the
    // proxy lookup behind it may be slow.
    QString serverKeyFor(const QUrl &url);
    void scheduleDispatch();
    void dispatch();
    HttpConnection *connectionFor(const QString &serverKey, const Waiting &waiting);
    HttpConnection *openConnection(const QUrl &server);
    void forget(HttpConnection *connection);

    QList<Waiting> m_waiting;  // in order
    QList<HttpConnection *> m_connections;
    QHash<QString, QString> m_serverKeys;  // scheme://host:port -> key with the proxy
    qint64 m_nextFileOrder = 0;
    quint64 m_nextSequence = 0;
    int m_maxConnections = DefaultMaxConnections;
    int m_pipelineDepth = DefaultPipelineDepth;
    bool m_dispatchScheduled = false;
};
