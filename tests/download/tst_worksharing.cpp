#include "download/WorkSharing.h"

#include <QTest>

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
    void pieceFor_data();
    void pieceFor();
    void splits_data();
    void splits();
};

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

    DownloadPool::Load load;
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

    DownloadPool::Load load;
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
