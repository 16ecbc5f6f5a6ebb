#include "update/ItemScheduler.h"

#include "fs/OpenFileLimit.h"
#include "update/ItemJob.h"

#include <QMetaObject>

ItemScheduler::ItemScheduler(IsWaiting isWaiting, Make make, QObject *parent)
    : QObject(parent)
    , m_isWaiting(std::move(isWaiting))
    , m_make(std::move(make))
    , m_maxFilesInFlight(OpenFileLimit::allow(MaxFilesInFlight * OpenFilesPerItem) / OpenFilesPerItem)
{
}

void ItemScheduler::begin(int itemCount)
{
    m_itemCount = itemCount;
    m_running = true;
    startMore();
}

void ItemScheduler::halt()
{
    m_running = false;
}

void ItemScheduler::limitTo(int index)
{
    if (m_limit < 0 || index < m_limit)
        m_limit = index;
}

int ItemScheduler::transfersUnderWay() const
{
    int transfers = 0;
    for (const ItemJob *job : m_active)
        transfers += job->isTransferring() ? 1 : 0;
    return transfers;
}

void ItemScheduler::startMore()
{
    if (!m_running)
        return;
    // Only the items from the first that waits on need a look.
    while (m_firstWaiting < m_itemCount && !m_isWaiting(m_firstWaiting))
        ++m_firstWaiting;
    // Every job under way transfers one file at most, and one call starts
    // StartBatchFiles at most: far below the limit the transfers need no count.
    int transfers = m_active.size() + StartBatchFiles < m_maxFilesInFlight ? 0 : transfersUnderWay();
    int started = 0;
    for (int i = m_firstWaiting; i < m_itemCount && transfers < m_maxFilesInFlight; ++i) {
        if (m_limit >= 0 && i >= m_limit)
            break;
        if (!m_isWaiting(i))
            continue;
        if (started++ == StartBatchFiles) {
            // The rest once the requests of these have gone out.
            if (!std::exchange(m_moreQueued, true)) {
                QMetaObject::invokeMethod(
                    this, [this] { m_moreQueued = false; startMore(); }, Qt::QueuedConnection);
            }
            break;
        }
        ItemJob *job = m_make(i);
        m_active.insert(job);
        job->start();
        ++transfers;
    }
}
