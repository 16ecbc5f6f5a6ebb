/*
 * Averages the speed between the newest sample and the oldest one kept, which is dropped only when
 * the next one spans the window too.
 */
#include "update/TransferRate.h"

void TransferRate::start()
{
    m_clock.start();
    m_samples.clear();
}

qint64 TransferRate::sample(qint64 received)
{
    const qint64 now = m_clock.isValid() ? m_clock.elapsed() : 0;
    m_samples.append({now, received});
    // With samples at 0, 1000 and 4000 ms the first goes, leaving a span of 3000 ms.
    while (m_samples.size() > 2 && now - m_samples.at(1).first >= WindowMs)
        m_samples.removeFirst();
    const qint64 span = now - m_samples.first().first;
    return span > 0 ? (received - m_samples.first().second) * 1000 / span : 0;
}
