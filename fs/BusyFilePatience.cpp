#include "fs/BusyFilePatience.h"

#include <QDebug>
#include <QThread>

BusyFilePatience::BusyFilePatience(int budgetMs)
    : m_leftMs(budgetMs)
{
}

bool BusyFilePatience::waitAgain(const QString &path)
{
    if (m_leftMs <= 0) {
        m_busy = path;
        return false;
    }
    const int pause = qMin(m_nextPauseMs, m_leftMs);
    qInfo().noquote() << "busy, trying again in" << pause << "ms::" << path;
    QThread::msleep(pause);
    m_leftMs -= pause;
    m_nextPauseMs = qMin(m_nextPauseMs * 2, LongestPauseMs);
    return true;
}
