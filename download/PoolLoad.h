#pragma once

#include <QtGlobal>

// What the connections of a DownloadPool carry and what waits for them, at
// one moment: the snapshot that WorkSharing decides its cuts on.
struct PoolLoad
{
    int maxConnections = 0;
    bool sharingOut = false;      // DownloadPool::setSharingOut()
    int waiting = 0;              // requests on no connection yet
    // Connections that could take a request now: idle or wanting more
    // (HttpConnection::wantsMore()), or not yet opened within the cap.
    int spareConnections = 0;
    // The fewest answer bytes still to come on such a connection (0 for
    // an idle one); -1 when there is none.
    qint64 leastBytesAhead = -1;
    // The answer bytes still to come and waiting, as far as known.
    qint64 workAhead = 0;
};
