/*
 * Waits for different files draw on one time budget and one growing pause length. Neither is
 * reset, so a file met later gets longer pauses and less time.
 */
#include "fs/BusyFilePatience.h"

#include <QDebug>
#include <QThread>

#include <utility>

BusyFilePatience::BusyFilePatience(int budgetMs)
    : m_leftMs(budgetMs)
{
}

void BusyFilePatience::setStopFlag(const std::atomic_bool *stop)
{
    m_stop = stop;
}

void BusyFilePatience::setWaitNotice(std::function<void(const QString &path)> notice)
{
    m_notice = std::move(notice);
}

bool BusyFilePatience::stopped() const
{
    return m_stop && m_stop->load();
}

bool BusyFilePatience::waitAgain(const QString &path)
{
    if (m_leftMs <= 0 || stopped()) {
        m_busy = path;
        return false;
    }
    // With the default budget the pauses run 50, 100, 200, 400, 800, 1600, three times 2000, then
    // 850, the rest of the 10000 ms.
    const int pause = qMin(m_nextPauseMs, m_leftMs);
    qInfo().noquote() << "busy, trying again in" << pause << "ms::" << path;
    if (m_notice)
        m_notice(path);
    for (int slept = 0; slept < pause;) {
        const int slice = qMin(PauseSliceMs, pause - slept);
        QThread::msleep(ulong(slice));
        slept += slice;
        if (stopped()) {
            m_leftMs -= slept;
            m_busy = path;
            return false;
        }
    }
    m_leftMs -= pause;
    m_nextPauseMs = qMin(m_nextPauseMs * 2, LongestPauseMs);
    return true;
}
