#pragma once

#include "download/PoolLoad.h"
#include "http/ServerLoad.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class HttpConnection;
class HttpExchange;
class QTimer;
class QUrl;

// The connections of one update run, shared by every file it downloads.
//
// At most maxConnections() connections are open at once; they stay open
// between requests, so later requests, of the same file or another, reuse
// them without a new handshake. Requests wait in one queue: first the first
// requests of all files (their answers tell the files' sizes, so the work is
// known early), then the other requests, each group ordered by the file's
// place in the run and then the offset. A request goes to an idle
// connection, else to a new one while the cap allows, else behind the
// requests under way on a connection that wants more (HttpConnection::
// wantsMore()), so that no connection waits a round trip between two
// requests and none is given more than it can soon carry. With
// setSharingOut(), long ranges go out in shorter pieces as the work runs
// out, so that the connections finish at about the same time (WorkSharing
// decides how short, on the pool's load()).
//
// Once one connection to a server has been kept alive, the others to it
// take requests one behind the other from the start too, without waiting a
// round trip for an answer of their own to show it; not any more once a
// connection to it has shown otherwise (HttpConnection::pipeliningShown()).
// Either way a connection's own answers decide for it once they come.
//
// The pool also keeps what each server's answers tell of its load
// (ServerLoad): while a server that shed load or failed is paused, its
// requests wait in the queue, and no more connections than its limit carry
// requests to it at once.
class DownloadPool : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultMaxConnections = 16;

    explicit DownloadPool(QObject *parent = nullptr);
    ~DownloadPool() override;

    void setMaxConnections(int count);
    int maxConnections() const { return m_maxConnections; }
    // Whether a long range may go out in shorter pieces when the work left
    // is little for the connections (off by default: every part goes out
    // whole).
    void setSharingOut(bool on) { m_sharingOut = on; }
    PoolLoad load() const;

    // How long an answer of a connection opened from now on may go without
    // data (0 or less: Kolu::TransferTimeoutMs, the default), and the window
    // in which it must bring HttpConnection::MinBytesPerWindow (0 or less:
    // HttpConnection::DefaultSlowWindowMs); tests shorten them.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const { return m_transferTimeoutMs; }
    void setSlowWindow(int milliseconds);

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
    // Whether another request waits behind `exchange` on its connection, so
    // that ending its answer early would cost that request too.
    bool isFollowed(const HttpExchange *exchange) const;

    // What an answer or a failure tells of the server of `url` (see
    // ServerLoad). The first two are false when the server is given up: its
    // total wait would be too long.
    bool serverShedLoad(const QUrl &url, qint64 retryAfterMs);
    bool serverFailed(const QUrl &url);
    void serverAnswered(const QUrl &url);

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
    ServerLoad &loadOf(const QString &serverKey);
    // Connections with requests to the server of `serverKey`.
    int busyConnections(const QString &serverKey) const;
    // Dispatches again when the first pause of a waiting request ends.
    void wakeAfterPauses();
    // See Load.
    int spareConnections() const;
    qint64 leastBytesAhead() const;
    qint64 workAhead() const;
    HttpConnection *openConnection(const QUrl &server);
    // What `connection` showed of its server (HttpConnection::pipeliningShown()).
    void pipeliningShown(const HttpConnection *connection, bool possible);
    void forget(HttpConnection *connection);

    QList<Waiting> m_waiting;  // in order
    QList<HttpConnection *> m_connections;
    QHash<QString, QString> m_serverKeys;  // scheme://host:port -> key with the proxy
    QHash<QString, ServerLoad> m_serverLoads;  // by server key
    // By server key: whether a new connection may take requests one behind
    // the other before its first answer; false stays (no server is unknown twice).
    QHash<QString, bool> m_pipelining;
    QElapsedTimer m_clock;
    QTimer *m_wakeTimer = nullptr;
    qint64 m_nextFileOrder = 0;
    quint64 m_nextSequence = 0;
    int m_maxConnections = DefaultMaxConnections;
    int m_transferTimeoutMs = 0;  // set in the constructor
    int m_slowWindowMs = 0;       // 0: the connection's default
    bool m_dispatchScheduled = false;
    bool m_sharingOut = false;
};
