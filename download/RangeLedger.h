#pragma once

#include <QList>
#include <QPair>
#include <QtGlobal>

// The byte ranges of one file's download: those that are in the file
// (done), and those still to fetch: given back or split off (pending),
// ahead of an even split of the rest, whose ranges are made one by one as
// they are taken, so that nothing is allocated in proportion to the file.
class RangeLedger
{
public:
    using Range = QPair<qint64, qint64>;  // first and last byte, inclusive

    // `ranges` in order, with overlapping and touching ones joined.
    static QList<Range> merged(QList<Range> ranges);
    // The bytes that `ranges` cover, which must not overlap.
    static qint64 bytesIn(const QList<Range> &ranges);

    // Forgets everything.
    void clear();

    QList<Range> done() const { return m_done; }
    void setDone(const QList<Range> &ranges) { m_done = merged(ranges); }
    // The `bytes` from `first` on are in the file (none when `bytes` <= 0).
    void addDone(qint64 first, qint64 bytes);

    // Whether a range is left to take.
    bool hasRangesLeft() const;
    // The next range to fetch: a pending one, else the next of the even split.
    Range take();
    // `range` goes next, before every other.
    void giveBack(const Range &range) { m_pending.prepend(range); }
    // `range` goes after the pending ones, before the even split.
    void addPending(const Range &range) { m_pending.append(range); }
    // The `length` bytes from `base` on go in `count` even shares (at least
    // 1, at most INT_MAX), after the pending ranges.
    void splitEvenly(qint64 base, qint64 length, qint64 count);
    // What done() lacks of a file of `fileSize` bytes goes pending: each gap
    // in about `pieceBytes` pieces, at least one and at most `maxPiecesPerGap`.
    void addGaps(qint64 fileSize, qint64 pieceBytes, qint64 maxPiecesPerGap);
    // Nothing is left to take.
    void dropRangesLeft();

private:
    struct EvenSplit
    {
        qint64 base = 0;
        qint64 length = 0;
        qint64 count = 0;
        qint64 next = 0;  // the index of the next share to take
    };

    QList<Range> m_done;     // merged
    QList<Range> m_pending;  // in the order they are taken
    EvenSplit m_split;
};
