#pragma once

#include "download/DownloadPool.h"
#include "http/RequestsAhead.h"

#include <QObject>
#include <QSet>

#include <functional>

class ItemJob;

// When the items of an update run start: in list order, as many files
// transferring at a time as MaxFilesInFlight allows (fewer where the system
// lets the process hold fewer files open: OpenFileLimit), readied StartBatchFiles
// at one go (the rest once control has returned to the event loop, so that
// the first requests go out before hundreds more files are readied). Items
// from the limit on (the first that failed) are not started. It keeps the
// jobs under way (active()); the run tells it when one has ended.
class ItemScheduler : public QObject
{
    Q_OBJECT

public:
    // Files started at one go.
    static constexpr int StartBatchFiles = 32;
    // Files transferring at the same time; their parts share the pool's
    // connections. As many as the connections take requests one behind the
    // other, and a batch more waiting, so that small files keep every
    // connection asking as far ahead as it wants to.
    static constexpr int MaxFilesInFlight =
        DownloadPool::DefaultMaxConnections * RequestsAhead::MaxRequests + StartBatchFiles;
    // Files an item under way holds open at most: the one it writes, and
    // the one its digest is read from as it arrives (a large file).
    static constexpr int OpenFilesPerItem = 2;

    // Whether item `index` waits to be started.
    using IsWaiting = std::function<bool(int index)>;
    // The job of item `index`, which waits: made and connected, not yet
    // started (the scheduler starts it once it counts it as under way).
    using Make = std::function<ItemJob *(int index)>;

    ItemScheduler(IsWaiting isWaiting, Make make, QObject *parent = nullptr);

    // Begins with `itemCount` items: starts the first batch.
    void begin(int itemCount);
    // No more items start from here on.
    void halt();
    // Items from `index` on are not started any more.
    void limitTo(int index);
    // Starts the items whose turn has come; after every file whose transfer ended.
    void startMore();

    // The jobs under way.
    const QSet<ItemJob *> &active() const { return m_active; }
    // A job has ended, or was stopped: it is under way no more.
    void forget(ItemJob *job) { m_active.remove(job); }

private:
    int transfersUnderWay() const;

    IsWaiting m_isWaiting;
    Make m_make;
    QSet<ItemJob *> m_active;
    int m_maxFilesInFlight = MaxFilesInFlight;  // fewer where the process may open fewer files
    int m_itemCount = 0;
    int m_limit = -1;          // no item from it on starts; -1: none is limited
    int m_firstWaiting = 0;    // no item before it waits to be started
    bool m_running = false;
    bool m_moreQueued = false; // startMore() is queued to go on after a batch
};
