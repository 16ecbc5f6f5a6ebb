#include "http/ServerLoad.h"

#include <limits>

namespace {

qint64 s_maxTotalWaitMs = ServerLoad::DefaultMaxTotalWaitMs;

} // namespace

qint64 ServerLoad::backOffMs(int failuresInARow, quint32 random)
{
    qint64 ceiling = BackOffBaseMs;
    for (int i = 1; i < failuresInARow && ceiling < BackOffCapMs; ++i)
        ceiling *= 2;
    ceiling = qMin(ceiling, BackOffCapMs);
    return qint64(random % quint64(ceiling + 1));
}

ServerLoad::ServerLoad(int maxConnections)
    : m_maxConnections(qMax(1, maxConnections))
    , m_limit(m_maxConnections)
{
}

void ServerLoad::setMaxTotalWait(qint64 milliseconds)
{
    s_maxTotalWaitMs = milliseconds > 0 ? milliseconds : DefaultMaxTotalWaitMs;
}

qint64 ServerLoad::maxTotalWaitMs()
{
    return s_maxTotalWaitMs;
}

bool ServerLoad::shedLoad(qint64 nowMs, qint64 retryAfterMs, quint32 random)
{
    // The answers of requests that were under way when the first one came
    // belong to the same wave: the limit is halved once for it.
    if (!isHeld(nowMs)) {
        m_limit = qMax(1, m_limit / 2);
        m_credit = 0;
    }
    return pause(nowMs, qMax<qint64>(0, retryAfterMs), random);
}

bool ServerLoad::failed(qint64 nowMs, quint32 random)
{
    return pause(nowMs, 0, random);
}

bool ServerLoad::pause(qint64 nowMs, qint64 atLeastMs, quint32 random)
{
    if (m_givenUp)
        return false;
    if (isHeld(nowMs)) {
        // A request that was under way when the pause began: the pause holds
        // for it too, unless the server now asks for longer.
        if (nowMs + atLeastMs <= m_heldUntilMs)
            return true;
    } else {
        ++m_failuresInARow;
    }
    const qint64 waitMs = qMax(atLeastMs, backOffMs(m_failuresInARow, random));
    const qint64 from = qMax(nowMs, m_heldUntilMs);
    const qint64 until = waitMs > std::numeric_limits<qint64>::max() - nowMs ? std::numeric_limits<qint64>::max()
                                                                             : nowMs + waitMs;
    const qint64 added = until - from;
    if (added > s_maxTotalWaitMs - m_totalWaitMs) {
        m_givenUp = true;
        return false;
    }
    m_totalWaitMs += added;
    m_heldUntilMs = until;
    return true;
}

void ServerLoad::answered()
{
    m_failuresInARow = 0;
    if (m_limit >= m_maxConnections)
        return;
    if (++m_credit >= m_limit) {
        m_credit = 0;
        ++m_limit;
    }
}
