#pragma once

#include "download/PoolLoad.h"

#include <QList>
#include <QtGlobal>

// How the work of a file is cut into requests, so that the connections of a
// pool stay busy and end at about the same time. Both cuts are decided on a
// snapshot of the pool (PoolLoad):
// - as a request goes out, a long range goes as a shorter piece when the
//   work left is little for the connections (pieceFor());
// - when connections are spare and nothing waits, a running part hands the
//   end of its range to a new part (splits()).
// Whether a connection is ready for its next request is its own matter
// (HttpConnection::wantsMore()).
class WorkSharing
{
public:
    // Parts of one file worth having under way at once, for each connection.
    static constexpr int PartsPerConnection = 2;
    // A range goes out in pieces of no less than this.
    static constexpr qint64 MinPieceBytes = 128 * 1024;
    // A part with at least SplitAfterMs still to go at its speed hands the
    // end of its range to a new part, so much that both end together, if
    // that is at least MinSplitBytes.
    static constexpr qint64 MinSplitBytes = 256 * 1024;
    static constexpr qint64 SplitAfterMs = 250;

    // A running part of a file, as splits() sees it.
    struct RunningPart
    {
        qint64 bytesLeft = 0;      // of its range; -1 when its end is open
        qint64 msecondsLeft = -1;  // at the speed of its answer; -1 while not known
    };
    // The end of a running part's range that a new part is to take.
    struct Split
    {
        int part = 0;       // index into the running parts
        qint64 bytes = 0;   // the last this many bytes of its range
    };

    WorkSharing() = delete;

    // Where the `i`th of `count` even shares of `total` bytes begins:
    // total * i / count, exactly, for 0 <= i <= count and 0 < count <=
    // INT_MAX, also where that product would overflow.
    static qint64 evenShare(qint64 total, qint64 i, qint64 count);

    // Parts of one file worth having under way at once on a pool of
    // `maxConnections` connections.
    static int partsWorthRunning(int maxConnections);
    // Whether a request that expects `expectedBytes` may go out as a
    // shorter piece at all: a look before the pool's load is taken.
    static bool mayGoInPieces(qint64 expectedBytes, int maxConnections, bool sharingOut);
    // How much of its range a request that expects `expectedBytes` should
    // ask for as it goes out; 0: all of it.
    static qint64 pieceFor(qint64 expectedBytes, const PoolLoad &load);
    // Whether a running part with `bytesLeft` of its range could hand any
    // of it to a new part at all: a look before the pool's load is taken.
    static bool maySplit(qint64 bytesLeft);
    // The splits of `parts` worth making now, best first. Only one is to be
    // made: the first that its part can still make (Download::shrinkTo()).
    static QList<Split> splits(const PoolLoad &load, const QList<RunningPart> &parts);
};
