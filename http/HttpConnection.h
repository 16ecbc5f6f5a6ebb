#pragma once

#include "http/HttpExchange.h"
#include "http/RequestsAhead.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpSocket;
class QTimer;

// One persistent HTTP/1.1 connection to one server (scheme, host and port).
//
// Exchanges handed to send() are written in order as soon as the connection
// is up, several of them back to back when the server keeps connections
// alive (pipelining), and their answers are read in the same order, straight
// from the socket into the exchanges' handlers. The connection stays open
// between exchanges until the server closes it, it fails, or it is closed.
// An answer that sees no data for transferTimeout() milliseconds fails, and
// so does one that trickles: fewer than MinBytesPerWindow bytes in a window
// of slowWindow() milliseconds from its first byte on (it ends TooSlow, and
// the connection closes, so that the request can go again elsewhere).
//
// The connection goes the way the application's proxy settings say for its
// server (QNetworkProxyFactory::proxyForQuery()): through an HTTP proxy, an
// http server is asked by the proxy itself, with absolute request targets
// ("GET http://host:port/path HTTP/1.1"), and an https server through a
// CONNECT tunnel; without one the server is reached directly. A proxy that
// asks for credentials is not served. For https, the server's certificate
// must verify: every TLS error fails the connection.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    // What an answer of unknown length is taken to bring.
    static constexpr qint64 UnknownAnswerGuess = 64 * 1024;
    // Answers that bring less than this in a window are too slow: about one
    // KiB a second, far below any link an update can be expected over.
    static constexpr qint64 MinBytesPerWindow = 16 * 1024;
    static constexpr int DefaultSlowWindowMs = 15000;

    explicit HttpConnection(const QUrl &server, int transferTimeoutMs, QObject *parent = nullptr);
    ~HttpConnection() override;

    // The window in which an answer must bring MinBytesPerWindow; 0 or less
    // restores DefaultSlowWindowMs. For the answers that begin from now on.
    void setSlowWindow(int milliseconds);
    int slowWindow() const { return m_slowWindowMs; }

    // "scheme://host:port" of a URL, followed by the proxy that leads there:
    // the key of the connections that can serve it.
    static QString serverKeyOf(const QUrl &url);
    // The proxy that requests for `url` go through: an HttpProxy or
    // Socks5Proxy, or NoProxy for a direct connection.
    static QNetworkProxy proxyFor(const QUrl &url);
    QString serverKey() const { return m_serverKey; }

    // Exchanges sent or waiting on this connection.
    int load() const { return int(m_entries.size()); }
    // Whether the server has shown that it keeps the connection alive (on
    // this connection, or on another one to it: assumeKeepsAlive()), so
    // that a request can follow the previous one before its answer.
    // Never through an HTTP proxy that is asked for the server's files
    // itself: proxies are not to be trusted with requests sent ahead.
    bool canPipeline() const
    {
        return (m_keepsAlive || m_keepAliveAssumed) && !m_closing && !m_absoluteTargets;
    }
    // Whether an answer on this connection has left it open.
    bool hasKeptAlive() const { return m_keepsAlive; }
    // Another connection to the same server has been kept alive: requests
    // may follow one another on this one too before its first answer has
    // shown it. An answer that closes this connection still ends the
    // assumption (the requests behind it go again), and so does the
    // connection breaking before its first answer, which then blames none
    // of its requests; false withdraws it.
    void assumeKeepsAlive(bool assumed);
    // False once the connection is closing or closed: it takes no exchange.
    bool isUsable() const { return !m_closing && !m_closed; }

    // The answer bytes still to come on this connection, counting those of
    // unknown length as `unknownGuess` each.
    qint64 bytesAhead(qint64 unknownGuess) const;
    // How far ahead of its answers the connection asks, on what it has
    // measured so far: its shortest round trip, and the bytes it has carried
    // in the time answers were under way.
    RequestsAhead requestsAhead() const;
    // Whether the next request should go out now, behind the ones under way:
    // the connection can pipeline, the answer under way is read to its end,
    // and requestsAhead() wants more than is under way.
    bool wantsMore() const;
    // Whether the exchange whose answer is under way wants less than the
    // server sends, so that the connection will close when it has enough.
    bool answerEndsEarly() const;
    // Whether `exchange` is on this connection with another one behind it.
    bool isFollowed(const HttpExchange *exchange) const;
    // Opens the connection ahead of its first exchange.
    void open();
    void send(HttpExchange *exchange);
    // Forgets `exchange`: no handler of it is called any more. If its answer
    // is under way, the connection is closed (or the rest skipped if short).
    void cancel(HttpExchange *exchange);
    // Closes the connection; every exchange on it ends Unanswered (or Failed,
    // for the one whose answer was under way).
    void close(const QString &reason);

    // For reading answers without a network (the fuzz targets): from now on
    // the connection opens no socket, takes every exchange handed to send()
    // as written at once, and reads what receive() gives it as the bytes
    // that came from the server. Call it before the first send().
    void detachFromNetwork();
    // The next bytes from the server, as if the socket had brought them;
    // false once the connection has closed.
    bool receive(const char *data, qint64 size);

signals:
    // An exchange ended: the connection can take another.
    void exchangeEnded();
    // The answers under way have run down far enough for the next request
    // to go out behind them (wantsMore()).
    void wantsMoreNow();
    // This connection has shown whether requests may follow one another
    // on the server's connections: its first answer kept it alive (true)
    // or closed it (false), or it broke before that answer with requests
    // sent one behind the other on assumeKeepsAlive() (false).
    void pipeliningShown(bool possible);
    // The connection is gone and takes no more exchanges.
    void closed();

private:
    enum class ReadState { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose };
    struct Entry
    {
        HttpExchange *exchange = nullptr;  // null once cancelled
        QByteArray method;
        bool written = false;
    };

    void connectSocket();
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void onTimeout();
    void writePending();
    void restartTimer();
    // Counts `bytes` just read towards the slow window; false when the
    // connection failed as too slow.
    bool noteReceived(qint64 bytes);
    void noteRoundTrip(qint64 microseconds);
    void noteRoom();
    // Consumes received bytes; false once the connection has closed.
    bool consume(const char *data, qint64 size);
    bool parseHead();
    bool deliverBody(const char *data, qint64 size);
    void endAnswer();
    // The exchange whose answer is under way wants no more of it: it ends,
    // and so does the connection, which cannot be reused mid-answer.
    void stopAnswer(const QString &reason);
    void fail(const QString &reason);
    void shutDown(const QString &reason, bool failed);
    QByteArray requestText(const Entry &entry) const;

    QUrl m_server;
    QNetworkProxy m_proxy;
    QString m_serverKey;
    QTcpSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    QList<Entry> m_entries;
    QByteArray m_readBuffer;
    QByteArray m_head;             // the answer head read so far
    qint64 m_headBytes = 0;        // of the answer head so far, with blank lines and interim answers
    ReadState m_state = ReadState::Head;
    qint64 m_remaining = 0;        // body or chunk bytes still to come
    int m_timeoutMs = 0;
    int m_answersDone = 0;         // answers read to their end on this connection
    bool m_connected = false;
    bool m_absoluteTargets = false; // requests go to an HTTP proxy, which needs the whole URL
    bool m_keepsAlive = false;     // an answer promised to leave the connection open
    bool m_keepAliveAssumed = false; // assumeKeepsAlive()
    bool m_closeAfterAnswer = false;
    bool m_skipBody = false;       // the exchange did not want the rest of the body
    bool m_closing = false;
    bool m_reading = false;        // inside onReadyRead()
    bool m_closed = false;
    bool m_tooSlow = false;        // failed as too slow
    QElapsedTimer m_windowClock;   // the slow window, from the first byte read into it
    qint64 m_windowBytes = 0;
    int m_slowWindowMs = DefaultSlowWindowMs;
    bool m_detached = false;       // no socket: see detachFromNetwork()

    // What the link carries, for requestsAhead().
    QElapsedTimer m_roundTripClock; // since a request went out on an idle connection
    QElapsedTimer m_answerClock;    // since the head of the answer under way
    qint64 m_roundTripUs = -1;      // the shortest round trip seen; -1: none yet
    qint64 m_answerBytes = 0;       // body bytes of the answer under way
    qint64 m_carriedBytes = 0;      // body bytes of the answers that have ended,
    qint64 m_carriedUs = 0;         // and the time from their heads to their ends
    bool m_timingRequest = false;   // the first request's round trip is being timed
    bool m_wantedMore = true;       // wantsMore() when last looked at
};
