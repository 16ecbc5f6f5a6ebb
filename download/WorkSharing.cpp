#include "download/WorkSharing.h"

#include <algorithm>
#include <numeric>

qint64 WorkSharing::evenShare(qint64 total, qint64 i, qint64 count)
{
    // total / count * i is at most total, and total % count * i less than
    // count squared: neither comes near qint64's end.
    return total / count * i + total % count * i / count;
}

int WorkSharing::partsWorthRunning(int maxConnections)
{
    return maxConnections * PartsPerConnection;
}

bool WorkSharing::mayGoInPieces(qint64 expectedBytes, int maxConnections, bool sharingOut)
{
    return sharingOut && maxConnections >= 2 && expectedBytes > 2 * MinPieceBytes;
}

qint64 WorkSharing::pieceFor(qint64 expectedBytes, const PoolLoad &load)
{
    // A range that is more than half of each connection's share of the work
    // left goes out as a quarter of that share: the pieces shrink as the
    // work runs out (guided self-scheduling), and the last ones are short.
    if (!mayGoInPieces(expectedBytes, load.maxConnections, load.sharingOut))
        return 0;
    const qint64 piece = qMax(MinPieceBytes, load.workAhead / (4 * load.maxConnections));
    return expectedBytes > 2 * piece ? piece : 0;
}

bool WorkSharing::maySplit(qint64 bytesLeft)
{
    // Even with a connection free at once, half of less is too little.
    return bytesLeft >= 2 * MinSplitBytes;
}

QList<WorkSharing::Split> WorkSharing::splits(const PoolLoad &load, const QList<RunningPart> &parts)
{
    if (parts.size() >= partsWorthRunning(load.maxConnections) || load.spareConnections <= load.waiting
        || load.leastBytesAhead < 0)
        return {};
    // The part with the most left hands the end of its range to a new part,
    // which goes on the connection that will be free first: so much that
    // both end at about the same time.
    QList<int> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&parts](int a, int b) { return parts.at(a).bytesLeft > parts.at(b).bytesLeft; });
    QList<Split> found;
    for (int index : std::as_const(order)) {
        const RunningPart &part = parts.at(index);
        const qint64 given = (part.bytesLeft - load.leastBytesAhead) / 2;
        if (given < MinSplitBytes)
            break;  // nor is there enough in the parts with less left
        if (part.msecondsLeft < SplitAfterMs)
            continue;  // done before a new request could help
        found.append({index, given});
    }
    return found;
}
