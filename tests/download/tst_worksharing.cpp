#include "download/WorkSharing.h"

#include <QTest>

#include <climits>
#include <limits>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

using Parts = QList<QPair<qint64, qint64>>;   // bytes left, milliseconds left
using Splits = QList<QPair<int, qint64>>;     // part index, bytes handed over

} // namespace

// How a file's work is cut: the decisions alone, on snapshots of a pool.
class tst_WorkSharing : public QObject
{
    Q_OBJECT

private slots:
    void evenShare_data();
    void evenShare();
    void pieceFor_data();
    void pieceFor();
    void splits_data();
    void splits();
};

void tst_WorkSharing::evenShare_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("i");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("share");  // total * i / count, rounded down

    constexpr qint64 TiB = qint64(1) << 40;
    constexpr qint64 MostParts = INT_MAX;
    constexpr qint64 Largest = std::numeric_limits<qint64>::max();
    QTest::newRow("none") << qint64(10) << qint64(0) << qint64(3) << qint64(0);
    QTest::newRow("a third of 10") << qint64(10) << qint64(1) << qint64(3) << qint64(3);
    QTest::newRow("two thirds of 10") << qint64(10) << qint64(2) << qint64(3) << qint64(6);
    QTest::newRow("all of 10") << qint64(10) << qint64(3) << qint64(3) << qint64(10);
    QTest::newRow("more parts than bytes") << qint64(3) << qint64(7) << qint64(8) << qint64(2);
    QTest::newRow("half of 5 GB in parts per MiB") << qint64(5000000000) << qint64(2384) << qint64(4768)
                                                   << qint64(2500000000);
    QTest::newRow("1 TiB past its first MiB: the last part begins")
        << TiB - MiB << (TiB / MiB - 2) << (TiB / MiB - 1) << qint64(1099509530624);
    QTest::newRow("1 TiB in the most parts: the last begins")
        << TiB << MostParts - 1 << MostParts << qint64(1099511627263);
    QTest::newRow("1 TiB in the most parts: all") << TiB << MostParts << MostParts << TiB;
    QTest::newRow("largest qint64 in the most parts: half")
        << Largest << MostParts / 2 << MostParts << qint64(4611686016279904254);
    QTest::newRow("largest qint64 in the most parts: the last begins")
        << Largest << MostParts - 1 << MostParts << qint64(9223372032559808508);
    QTest::newRow("largest qint64 in the most parts: all") << Largest << MostParts << MostParts << Largest;
}

// Where each part of an even split begins and ends, for any size: the
// product total * i overflows long before these sizes.
void tst_WorkSharing::evenShare()
{
    QFETCH(qint64, total);
    QFETCH(qint64, i);
    QFETCH(qint64, count);
    QFETCH(qint64, share);

    QCOMPARE(WorkSharing::evenShare(total, i, count), share);
}

void tst_WorkSharing::pieceFor_data()
{
    QTest::addColumn<bool>("sharingOut");
    QTest::addColumn<int>("connections");
    QTest::addColumn<qint64>("expected");   // bytes the request asks for
    QTest::addColumn<qint64>("workAhead");
    QTest::addColumn<qint64>("piece");      // 0: the whole range

    QTest::newRow("sharing out off") << false << 16 << 8 * MiB << 128 * MiB << qint64(0);
    QTest::newRow("one connection") << true << 1 << 8 * MiB << 128 * MiB << qint64(0);
    QTest::newRow("answer of unknown length") << true << 16 << qint64(-1) << 128 * MiB << qint64(0);
    QTest::newRow("two smallest pieces") << true << 16 << 2 * WorkSharing::MinPieceBytes << 128 * MiB
                                         << qint64(0);
    // Each connection's share is 8 MiB: a piece is a quarter of it.
    QTest::newRow("a quarter of each connection's share") << true << 16 << 4 * MiB + 1 << 128 * MiB << 2 * MiB;
    QTest::newRow("two quarters go whole") << true << 16 << 4 * MiB << 128 * MiB << qint64(0);
    QTest::newRow("little work left: the smallest piece")
        << true << 16 << 1 * MiB << 2 * MiB << WorkSharing::MinPieceBytes;
}

void tst_WorkSharing::pieceFor()
{
    QFETCH(bool, sharingOut);
    QFETCH(int, connections);
    QFETCH(qint64, expected);
    QFETCH(qint64, workAhead);
    QFETCH(qint64, piece);

    PoolLoad load;
    load.maxConnections = connections;
    load.sharingOut = sharingOut;
    load.workAhead = workAhead;
    QCOMPARE(WorkSharing::pieceFor(expected, load), piece);
}

void tst_WorkSharing::splits_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("spare");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<qint64>("leastAhead");
    QTest::addColumn<Parts>("parts");
    QTest::addColumn<Splits>("splits");

    QTest::newRow("most left first, half of it each")
        << 4 << 1 << 0 << qint64(0) << Parts{{4 * MiB, 1000}, {8 * MiB, 1000}, {2 * MiB, 1000}}
        << Splits{{1, 4 * MiB}, {0, 2 * MiB}, {2, 1 * MiB}};
    QTest::newRow("the free connection's work counts as done first")
        << 4 << 1 << 0 << 1 * MiB << Parts{{3 * MiB, 1000}} << Splits{{0, 1 * MiB}};
    QTest::newRow("a part about to end is passed over")
        << 4 << 1 << 0 << qint64(0) << Parts{{8 * MiB, WorkSharing::SplitAfterMs - 1}, {4 * MiB, 1000}}
        << Splits{{1, 2 * MiB}};
    QTest::newRow("a part of unknown speed is passed over")
        << 4 << 1 << 0 << qint64(0) << Parts{{8 * MiB, -1}, {4 * MiB, WorkSharing::SplitAfterMs}}
        << Splits{{1, 2 * MiB}};
    QTest::newRow("a part with too little to give")
        << 4 << 1 << 0 << qint64(0) << Parts{{2 * WorkSharing::MinSplitBytes - 1, 1000}, {4 * MiB, 1000}}
        << Splits{{1, 2 * MiB}};
    QTest::newRow("just enough to give")
        << 4 << 1 << 0 << qint64(0) << Parts{{2 * WorkSharing::MinSplitBytes, 1000}}
        << Splits{{0, WorkSharing::MinSplitBytes}};
    QTest::newRow("a part without an end") << 4 << 1 << 0 << qint64(0) << Parts{{-1, -1}} << Splits{};
    QTest::newRow("every spare connection has a request waiting")
        << 4 << 2 << 2 << qint64(0) << Parts{{8 * MiB, 1000}} << Splits{};
    QTest::newRow("as many parts as are worth running")
        << 1 << 1 << 0 << qint64(0) << Parts{{8 * MiB, 1000}, {8 * MiB, 1000}} << Splits{};
}

void tst_WorkSharing::splits()
{
    QFETCH(int, connections);
    QFETCH(int, spare);
    QFETCH(int, waiting);
    QFETCH(qint64, leastAhead);
    QFETCH(Parts, parts);
    QFETCH(Splits, splits);

    PoolLoad load;
    load.maxConnections = connections;
    load.spareConnections = spare;
    load.waiting = waiting;
    load.leastBytesAhead = leastAhead;
    QList<WorkSharing::RunningPart> running;
    for (const auto &part : std::as_const(parts))
        running.append({part.first, part.second});

    Splits found;
    for (const WorkSharing::Split &split : WorkSharing::splits(load, running))
        found.append({split.part, split.bytes});
    QCOMPARE(found, splits);
}

QTEST_GUILESS_MAIN(tst_WorkSharing)
#include "tst_worksharing.moc"
