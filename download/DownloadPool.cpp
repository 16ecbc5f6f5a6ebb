/*
 * Shares a bounded set of HTTP connections among the requests of several files and servers.
 * submit() sorts a request into one queue, and dispatch() walks that queue and gives each request
 * the connection that connectionFor() picks, or leaves it waiting. Whatever may free capacity (an
 * exchange ending, a connection closing, a server's pause running out) leads back to
 * scheduleDispatch(), which merges such triggers into one queued pass. Per server key the pool
 * keeps a ServerLoad, which can hold requests back and limit busy connections, and what has been
 * learned about pipelining.
 */
#include "download/DownloadPool.h"

#include "core/Constants.h"
#include "http/HttpConnection.h"
#include "http/HttpExchange.h"
#include "download/WorkSharing.h"

#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

DownloadPool::DownloadPool(QObject *parent)
    : QObject(parent)
    , m_wakeTimer(new QTimer(this))
    , m_transferTimeoutMs(Kolu::TransferTimeoutMs)
{
    // Pauses are kept as times on this clock, so it has to run before the first load report or
    // dispatch.
    m_clock.start();
    m_wakeTimer->setSingleShot(true);
    connect(m_wakeTimer, &QTimer::timeout, this, &DownloadPool::scheduleDispatch);
}

DownloadPool::~DownloadPool()
{
    // Connections go with their parent; nobody is told any more.
    for (HttpConnection *connection : std::as_const(m_connections))
        connection->disconnect(this);
}

void DownloadPool::setMaxConnections(int count)
{
    // At least one, or the queue could never move. Lowering the count closes nothing that is open,
    // and a ServerLoad that loadOf() made earlier is not told of the new maximum.
    m_maxConnections = qMax(1, count);
}

void DownloadPool::setTransferTimeout(int milliseconds)
{
    // Counts for connections opened from now on: openConnection() hands the value over when it
    // makes one.
    m_transferTimeoutMs = milliseconds > 0 ? milliseconds : Kolu::TransferTimeoutMs;
}

void DownloadPool::setSlowWindow(int milliseconds)
{
    m_slowWindowMs = qMax(0, milliseconds);
}

void DownloadPool::submit(HttpExchange *exchange, qint64 fileOrder, qint64 position)
{
    Waiting waiting;
    waiting.fileOrder = fileOrder;
    waiting.position = position;
    waiting.sequence = m_nextSequence++;
    waiting.exchange = exchange;
    waiting.serverKey = serverKeyFor(exchange->requestUrl());
    // A file's first request (at offset 0) goes before the later parts of any file.
    const auto before = [](const Waiting &a, const Waiting &b) {
        const bool aLater = a.position > 0;
        const bool bLater = b.position > 0;
        // Compared left to right, false before true: file 2 at position 0 goes before file 1 at
        // 1048576, which goes before file 2 at 1048576. The sequence settles ties in order of
        // submission.
        return std::tie(aLater, a.fileOrder, a.position, a.sequence)
               < std::tie(bLater, b.fileOrder, b.position, b.sequence);
    };
    // The binary search needs m_waiting sorted; requests enter it here, and removals keep the
    // order.
    m_waiting.insert(std::upper_bound(m_waiting.begin(), m_waiting.end(), waiting, before), waiting);
    scheduleDispatch();
}

QString DownloadPool::serverKeyFor(const QUrl &url)
{
    const QString origin = url.scheme().toLower() + QLatin1String("://") + url.host().toLower()
                           + QLatin1Char(':') + QString::number(url.port());
    auto known = m_serverKeys.constFind(origin);
    if (known == m_serverKeys.constEnd())
        known = m_serverKeys.insert(origin, HttpConnection::serverKeyOf(url));
    return *known;
}

void DownloadPool::withdraw(HttpExchange *exchange)
{
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i).exchange == exchange) {
            m_waiting.removeAt(i);
            return;
        }
    }
    // A copy, because a connection that closes during cancel() leads to forget(), which changes
    // m_connections. The pointers in the copy stay valid, since forget() deletes later.
    const QList<HttpConnection *> connections = m_connections;
    for (HttpConnection *connection : connections)
        connection->cancel(exchange);
}

void DownloadPool::scheduleDispatch()
{
    if (m_dispatchScheduled)
        return;
    m_dispatchScheduled = true;
    // Queued, so that requests submitted in one go are all sorted in before the first is sent, and
    // a connection's signal handler does not send from within the signal.
    QMetaObject::invokeMethod(this, &DownloadPool::dispatch, Qt::QueuedConnection);
}

void DownloadPool::dispatch()
{
    // Cleared first: a trigger that comes during this pass then schedules another one.
    m_dispatchScheduled = false;
    const qint64 now = m_clock.elapsed();
    // A server that had no connection for one request has none for the
    // requests after it either: the connections stay as they are until one
    // is handed a request.
    QSet<QString> unserved;
    for (qsizetype i = 0; i < m_waiting.size();) {
        // A copy, since narrowTo() may lead to an insertion into m_waiting, and the entry is
        // removed before its last use.
        const Waiting waiting = m_waiting.at(i);
        HttpConnection *connection = loadOf(waiting.serverKey).isHeld(now) || unserved.contains(waiting.serverKey)
                                         ? nullptr
                                         : connectionFor(waiting.serverKey, waiting);
        if (!connection) {
            // A held server lands here too; requests for other servers further back still get
            // their turn.
            unserved.insert(waiting.serverKey);
            ++i;
            continue;
        }
        // Narrowing may queue the rest of its range right behind it. The
        // pool's load is only taken where it can matter: it walks the queue.
        const qint64 expected = waiting.exchange->expectedBytes();
        if (WorkSharing::mayGoInPieces(expected, m_maxConnections, m_sharingOut)) {
            const qint64 piece = WorkSharing::pieceFor(expected, load());
            if (piece > 0)
                waiting.exchange->narrowTo(piece);
        }
        // Removal is by index, so what narrowTo() queued must sort behind this entry. It leaves
        // the queue before send(), so that workAhead() does not count it twice.
        m_waiting.removeAt(i);
        connection->send(waiting.exchange);
    }
    wakeAfterPauses();
    if (m_waiting.isEmpty() && spareConnections() > 0)
        emit connectionsSpare();
}

void DownloadPool::wakeAfterPauses()
{
    const qint64 now = m_clock.elapsed();
    qint64 wake = -1;
    for (const Waiting &waiting : std::as_const(m_waiting)) {
        const ServerLoad &load = loadOf(waiting.serverKey);
        if (load.isHeld(now))
            wake = wake < 0 ? load.heldUntilMs() : qMin(wake, load.heldUntilMs());
    }
    // No waiting request is held by a pause; those left wait for a connection, whose signals bring
    // the next pass.
    if (wake < 0) {
        m_wakeTimer->stop();
        return;
    }
    const qint64 delay = qMin<qint64>(wake - now, std::numeric_limits<int>::max());
    // Restarted only to fire sooner. With pauses ending in 500 and 3000 ms it fires after 500, and
    // the pass that follows sets it for the rest.
    if (!m_wakeTimer->isActive() || m_wakeTimer->remainingTime() > delay)
        m_wakeTimer->start(int(delay));
}

ServerLoad &DownloadPool::loadOf(const QString &serverKey)
{
    auto found = m_serverLoads.find(serverKey);
    if (found == m_serverLoads.end())
        found = m_serverLoads.insert(serverKey, ServerLoad(m_maxConnections));
    return *found;
}

bool DownloadPool::serverShedLoad(const QUrl &url, qint64 retryAfterMs)
{
    ServerLoad &load = loadOf(serverKeyFor(url));
    const bool waits = load.shedLoad(m_clock.elapsed(), retryAfterMs, QRandomGenerator::global()->generate());
    // Needed even when nothing can be sent now: the pass ends in wakeAfterPauses(), which sets the
    // timer for a new pause.
    scheduleDispatch();
    return waits;
}

bool DownloadPool::serverFailed(const QUrl &url)
{
    ServerLoad &load = loadOf(serverKeyFor(url));
    const bool waits = load.failed(m_clock.elapsed(), QRandomGenerator::global()->generate());
    scheduleDispatch();
    return waits;
}

void DownloadPool::serverAnswered(const QUrl &url)
{
    loadOf(serverKeyFor(url)).answered();
}

int DownloadPool::busyConnections(const QString &serverKey) const
{
    int busy = 0;
    for (const HttpConnection *connection : m_connections)
        busy += connection->serverKey() == serverKey && connection->load() > 0 ? 1 : 0;
    return busy;
}

bool DownloadPool::isFollowed(const HttpExchange *exchange) const
{
    for (const HttpConnection *connection : m_connections) {
        if (connection->isFollowed(exchange))
            return true;
    }
    return false;
}

PoolLoad DownloadPool::load() const
{
    PoolLoad load;
    load.maxConnections = m_maxConnections;
    load.sharingOut = m_sharingOut;
    load.waiting = int(m_waiting.size());
    load.spareConnections = spareConnections();
    load.leastBytesAhead = leastBytesAhead();
    load.workAhead = workAhead();
    return load;
}

int DownloadPool::spareConnections() const
{
    // Slots not yet opened, plus usable connections that are idle or take another request: with a
    // maximum of 6 and 4 open, one of them idle and one wanting more, 2 + 2 = 4.
    int spare = m_maxConnections - int(m_connections.size());
    for (const HttpConnection *connection : m_connections)
        spare += connection->isUsable() && (connection->load() == 0 || connection->wantsMore()) ? 1 : 0;
    return spare;
}

qint64 DownloadPool::leastBytesAhead() const
{
    // -1 means that no connection can take a request now; a slot not yet opened has nothing ahead
    // of it, so the answer is then 0.
    qint64 least = m_connections.size() < m_maxConnections ? 0 : -1;
    for (const HttpConnection *connection : m_connections) {
        if (!connection->isUsable() || (connection->load() > 0 && !connection->wantsMore()))
            continue;
        const qint64 ahead = connection->bytesAhead(HttpConnection::UnknownAnswerGuess);
        least = least < 0 ? ahead : qMin(least, ahead);
    }
    return least;
}

qint64 DownloadPool::workAhead() const
{
    qint64 bytes = 0;
    for (const Waiting &waiting : m_waiting) {
        const qint64 expected = waiting.exchange->expectedBytes();
        bytes += expected >= 0 ? expected : HttpConnection::UnknownAnswerGuess;
    }
    for (const HttpConnection *connection : m_connections)
        bytes += connection->bytesAhead(HttpConnection::UnknownAnswerGuess);
    return bytes;
}

void DownloadPool::warmUp(const QUrl &url, int count)
{
    const QString key = serverKeyFor(url);
    int open = 0;
    for (const HttpConnection *connection : std::as_const(m_connections))
        open += connection->isUsable() && connection->serverKey() == key ? 1 : 0;
    while (open < count && m_connections.size() < m_maxConnections) {
        openConnection(url)->open();
        // Counted whether or not the connection lasts, so the loop ends even if each one closes at
        // once.
        ++open;
    }
}

// In order of preference: an idle connection to this server, a new one, the busy one with the
// fewest bytes ahead, and last a slot taken from another server's idle connection. Null leaves the
// request in the queue.
HttpConnection *DownloadPool::connectionFor(const QString &serverKey, const Waiting &waiting)
{
    // A server that shed load gets no more busy connections than its limit;
    // a request may still follow another on one of them.
    const bool mayGrow = busyConnections(serverKey) < loadOf(serverKey).connectionLimit();
    HttpConnection *pipelined = nullptr;
    qint64 pipelinedAhead = 0;
    HttpConnection *idleElsewhere = nullptr;
    for (HttpConnection *connection : std::as_const(m_connections)) {
        if (!connection->isUsable())
            continue;
        if (connection->serverKey() != serverKey) {
            if (connection->load() == 0)
                idleElsewhere = connection;
            continue;
        }
        if (connection->load() == 0) {
            // Using an idle connection would add a busy one, which a server at its limit does not
            // get.
            if (mayGrow)
                return connection;
            continue;
        }
        if (!connection->wantsMore())
            continue;
        const qint64 ahead = connection->bytesAhead(HttpConnection::UnknownAnswerGuess);
        if (!pipelined || ahead < pipelinedAhead) {
            pipelined = connection;
            pipelinedAhead = ahead;
        }
    }
    if (!mayGrow)
        return pipelined;
    if (m_connections.size() < m_maxConnections)
        return openConnection(waiting.exchange->requestUrl());
    if (pipelined)
        return pipelined;
    if (idleElsewhere) {
        // Make room for this server.
        idleElsewhere->close(QStringLiteral("making room for another server"));
        // The slot is free only if closed() has already led to forget(). If not, the request
        // waits, and forget() schedules the pass that finds the room.
        return m_connections.size() < m_maxConnections ? openConnection(waiting.exchange->requestUrl())
                                                       : nullptr;
    }
    return nullptr;
}

HttpConnection *DownloadPool::openConnection(const QUrl &server)
{
    auto *connection = new HttpConnection(server, m_transferTimeoutMs, this);
    connection->setSlowWindow(m_slowWindowMs);
    m_connections.append(connection);
    if (m_pipelining.value(connection->serverKey(), false))
        connection->assumeKeepsAlive(true);
    // Each of these connections has the pool as its context, so disconnect(this) on the connection
    // removes them all.
    connect(connection, &HttpConnection::pipeliningShown, this,
            [this, connection](bool possible) { pipeliningShown(connection, possible); });
    connect(connection, &HttpConnection::exchangeEnded, this, &DownloadPool::scheduleDispatch);
    connect(connection, &HttpConnection::wantsMoreNow, this, &DownloadPool::scheduleDispatch);
    connect(connection, &HttpConnection::closed, this, [this, connection] { forget(connection); });
    return connection;
}

void DownloadPool::pipeliningShown(const HttpConnection *connection, bool possible)
{
    const QString key = connection->serverKey();
    const auto known = m_pipelining.constFind(key);
    // A "no" is final, while a "yes" can still turn into a "no": true then false stores false,
    // false then true stays false.
    if (known != m_pipelining.constEnd() && (!*known || possible))
        return;  // known already, or known not to work
    m_pipelining.insert(key, possible);
    // Those still waiting for their own first answer go by this one.
    for (HttpConnection *other : std::as_const(m_connections)) {
        if (other->serverKey() == key && !other->hasKeptAlive())
            other->assumeKeepsAlive(possible);
    }
    scheduleDispatch();
}

void DownloadPool::forget(HttpConnection *connection)
{
    m_connections.removeOne(connection);
    // Called from the connection's own closed() signal, so it may only be deleted later; until
    // then its signals no longer reach the pool.
    connection->disconnect(this);
    connection->deleteLater();
    scheduleDispatch();
}
