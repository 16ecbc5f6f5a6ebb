#include "download/DownloadPool.h"

#include "download/Download.h"
#include "download/HttpConnection.h"
#include "download/HttpExchange.h"
#include "download/WorkSharing.h"

#include <QMetaObject>
#include <QUrl>

#include <algorithm>

DownloadPool::DownloadPool(QObject *parent)
    : QObject(parent)
{}

DownloadPool::~DownloadPool()
{
    // Connections go with their parent; nobody is told any more.
    for (HttpConnection *connection : std::as_const(m_connections))
        connection->disconnect(this);
}

void DownloadPool::setMaxConnections(int count)
{
    m_maxConnections = qMax(1, count);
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
        return std::tie(aLater, a.fileOrder, a.position, a.sequence)
               < std::tie(bLater, b.fileOrder, b.position, b.sequence);
    };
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
    const QList<HttpConnection *> connections = m_connections;
    for (HttpConnection *connection : connections)
        connection->cancel(exchange);
}

void DownloadPool::scheduleDispatch()
{
    if (m_dispatchScheduled)
        return;
    m_dispatchScheduled = true;
    QMetaObject::invokeMethod(this, &DownloadPool::dispatch, Qt::QueuedConnection);
}

void DownloadPool::dispatch()
{
    m_dispatchScheduled = false;
    for (qsizetype i = 0; i < m_waiting.size();) {
        const Waiting waiting = m_waiting.at(i);
        HttpConnection *connection = connectionFor(waiting.serverKey, waiting);
        if (!connection) {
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
        m_waiting.removeAt(i);
        connection->send(waiting.exchange);
    }
    if (m_waiting.isEmpty() && spareConnections() > 0)
        emit connectionsSpare();
}

bool DownloadPool::isFollowed(const HttpExchange *exchange) const
{
    for (const HttpConnection *connection : m_connections) {
        if (connection->isFollowed(exchange))
            return true;
    }
    return false;
}

DownloadPool::Load DownloadPool::load() const
{
    Load load;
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
    int spare = m_maxConnections - int(m_connections.size());
    for (const HttpConnection *connection : m_connections)
        spare += connection->isUsable() && (connection->load() == 0 || connection->wantsMore()) ? 1 : 0;
    return spare;
}

qint64 DownloadPool::leastBytesAhead() const
{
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
        ++open;
    }
}

HttpConnection *DownloadPool::connectionFor(const QString &serverKey, const Waiting &waiting)
{
    HttpConnection *pipelined = nullptr;
    HttpConnection *idleElsewhere = nullptr;
    for (HttpConnection *connection : std::as_const(m_connections)) {
        if (!connection->isUsable())
            continue;
        if (connection->serverKey() != serverKey) {
            if (connection->load() == 0)
                idleElsewhere = connection;
            continue;
        }
        if (connection->load() == 0)
            return connection;
        if (connection->wantsMore()
            && (!pipelined
                || connection->bytesAhead(HttpConnection::UnknownAnswerGuess)
                       < pipelined->bytesAhead(HttpConnection::UnknownAnswerGuess)))
            pipelined = connection;
    }
    if (m_connections.size() < m_maxConnections)
        return openConnection(waiting.exchange->requestUrl());
    if (pipelined)
        return pipelined;
    if (idleElsewhere) {
        // Make room for this server.
        idleElsewhere->close(QStringLiteral("making room for another server"));
        return m_connections.size() < m_maxConnections ? openConnection(waiting.exchange->requestUrl())
                                                       : nullptr;
    }
    return nullptr;
}

HttpConnection *DownloadPool::openConnection(const QUrl &server)
{
    auto *connection = new HttpConnection(server, Download::transferTimeout(), this);
    m_connections.append(connection);
    connect(connection, &HttpConnection::exchangeEnded, this, &DownloadPool::scheduleDispatch);
    connect(connection, &HttpConnection::wantsMoreNow, this, &DownloadPool::scheduleDispatch);
    connect(connection, &HttpConnection::closed, this, [this, connection] { forget(connection); });
    return connection;
}

void DownloadPool::forget(HttpConnection *connection)
{
    m_connections.removeOne(connection);
    connection->disconnect(this);
    connection->deleteLater();
    scheduleDispatch();
}
