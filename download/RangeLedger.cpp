/*
 * Tracks which bytes of a file are done and which are still to fetch. Finished bytes go into one
 * merged list, and addGaps() turns what that list lacks into pending ranges. take() hands out
 * those first, then computes shares of the even split; it checks no end itself, so hasRangesLeft()
 * must be true before it.
 */
#include "download/RangeLedger.h"

#include "download/WorkSharing.h"

#include <algorithm>
#include <climits>
#include <utility>

QList<RangeLedger::Range> RangeLedger::merged(QList<Range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.first < b.first; });
    QList<Range> joined;
    for (const Range &range : std::as_const(ranges)) {
        // Ends are inclusive, hence the + 1: 0-9 and 10-19 join to 0-19. The qMax keeps a range
        // nested in the previous one from shortening it.
        if (!joined.isEmpty() && range.first <= joined.last().second + 1)
            joined.last().second = qMax(joined.last().second, range.second);
        else
            joined.append(range);
    }
    return joined;
}

qint64 RangeLedger::bytesIn(const QList<Range> &ranges)
{
    qint64 bytes = 0;
    for (const Range &range : ranges)
        bytes += range.second - range.first + 1;
    return bytes;
}

void RangeLedger::clear()
{
    m_done.clear();
    dropRangesLeft();
}

void RangeLedger::addDone(qint64 first, qint64 bytes)
{
    if (bytes > 0)
        m_done = merged(m_done << Range{first, first + bytes - 1});
}

bool RangeLedger::hasRangesLeft() const
{
    return !m_pending.isEmpty() || m_split.next < m_split.count;
}

RangeLedger::Range RangeLedger::take()
{
    if (!m_pending.isEmpty())
        return m_pending.takeFirst();
    // A share ends one byte before the next one's start, so neighbours neither overlap nor leave a
    // hole.
    const qint64 i = m_split.next++;
    return {m_split.base + WorkSharing::evenShare(m_split.length, i, m_split.count),
            m_split.base + WorkSharing::evenShare(m_split.length, i + 1, m_split.count) - 1};
}

void RangeLedger::splitEvenly(qint64 base, qint64 length, qint64 count)
{
    m_split = EvenSplit{base, length, qBound<qint64>(1, count, qint64(INT_MAX)), 0};
}

void RangeLedger::addGaps(qint64 fileSize, qint64 pieceBytes, qint64 maxPiecesPerGap)
{
    const auto addGap = [&](qint64 first, qint64 last) {
        const qint64 length = last - first + 1;
        // The division rounds down: with pieceBytes 10, a gap of 25 bytes gives 2 pieces, one of 5
        // still gives 1.
        const qint64 pieces = qBound<qint64>(1, length / qMax<qint64>(1, pieceBytes), maxPiecesPerGap);
        for (qint64 i = 0; i < pieces; ++i) {
            m_pending.append({first + WorkSharing::evenShare(length, i, pieces),
                              first + WorkSharing::evenShare(length, i + 1, pieces) - 1});
        }
    };
    qint64 from = 0;
    for (const Range &range : std::as_const(m_done)) {
        // Clipped, so that a done range past the file's end cannot stretch the gap beyond it.
        const qint64 end = qMin(range.first, fileSize);
        if (end > from)
            addGap(from, end - 1);
        from = qMax(from, range.second + 1);
    }
    if (from < fileSize)
        addGap(from, fileSize - 1);
}

void RangeLedger::dropRangesLeft()
{
    m_pending.clear();
    m_split = EvenSplit();
}
