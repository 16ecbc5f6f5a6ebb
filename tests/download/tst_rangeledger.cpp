/*
 * Checks the arithmetic and hand-out order of a ledger of byte ranges whose two ends are both
 * inclusive. Ranges go in as finished bytes, as pending work, as an even split or as the gaps left
 * by what is done, and the tests drain the ledger with take() until hasRangesLeft() is false. Most
 * expectations come from data tables, and every test builds its own ledger, so no state passes
 * between rows.
 */
#include "download/RangeLedger.h"

#include <QTest>

#include <climits>

using Ranges = QList<RangeLedger::Range>;

class tst_RangeLedger : public QObject
{
    Q_OBJECT

private slots:
    void merged_data();
    void merged();
    void takesPendingBeforeTheSplit();
    void evenSplit_data();
    void evenSplit();
    void gapsOfWhatIsDone_data();
    void gapsOfWhatIsDone();
};

void tst_RangeLedger::merged_data()
{
    QTest::addColumn<Ranges>("ranges");
    QTest::addColumn<Ranges>("merged");

    QTest::newRow("none") << Ranges{} << Ranges{};
    // Bytes 0 to 4 and 10 to 19 lack 5 to 9 between them, so they stay two ranges and only their
    // order changes.
    QTest::newRow("out of order, apart") << Ranges{{10, 19}, {0, 4}} << Ranges{{0, 4}, {10, 19}};
    // With inclusive ends, 4 and 5 are neighbours: no byte lies between them, so the two ranges
    // become one.
    QTest::newRow("touching") << Ranges{{5, 9}, {0, 4}} << Ranges{{0, 9}};
    QTest::newRow("overlapping") << Ranges{{0, 6}, {5, 9}} << Ranges{{0, 9}};
    QTest::newRow("one inside another") << Ranges{{0, 99}, {10, 20}} << Ranges{{0, 99}};
    QTest::newRow("a gap of one byte stays") << Ranges{{0, 4}, {6, 9}} << Ranges{{0, 4}, {6, 9}};
}

void tst_RangeLedger::merged()
{
    QFETCH(Ranges, ranges);
    QFETCH(Ranges, merged);
    QCOMPARE(RangeLedger::merged(ranges), merged);

    // What the ledger keeps as done is merged as it grows.
    RangeLedger ledger;
    // addDone() takes a start and a length, hence the + 1: {5, 9} goes in as 5 bytes from 5.
    // Adding in the row's order also covers ranges that arrive before their predecessors.
    for (const RangeLedger::Range &range : std::as_const(ranges))
        ledger.addDone(range.first, range.second - range.first + 1);
    QCOMPARE(ledger.done(), merged);
    QCOMPARE(RangeLedger::bytesIn(ledger.done()), RangeLedger::bytesIn(RangeLedger::merged(ranges)));
}

// A range given back goes first, then those added, then the even split.
void tst_RangeLedger::takesPendingBeforeTheSplit()
{
    RangeLedger ledger;
    QVERIFY(!ledger.hasRangesLeft());
    // Queued first yet taken last: 10 bytes from 100 in two shares give 100 to 104 and 105 to 109.
    ledger.splitEvenly(100, 10, 2);
    ledger.addPending({50, 59});
    ledger.giveBack({0, 9});
    QList<RangeLedger::Range> taken;
    while (ledger.hasRangesLeft())
        taken.append(ledger.take());
    QCOMPARE(taken, (Ranges{{0, 9}, {50, 59}, {100, 104}, {105, 109}}));

    ledger.splitEvenly(0, 1000, 10);
    ledger.addPending({5, 6});
    // Drops both kinds of work at once, the split not yet made into ranges and the pending {5, 6}.
    ledger.dropRangesLeft();
    QVERIFY(!ledger.hasRangesLeft());
    ledger.addDone(0, 0);  // nothing
    // Still empty after the four ranges taken above: take() alone does not count a range as done,
    // only addDone() does.
    QCOMPARE(ledger.done(), Ranges{});
}

void tst_RangeLedger::evenSplit_data()
{
    QTest::addColumn<qint64>("base");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<Ranges>("first");  // the first ranges taken
    QTest::addColumn<qint64>("taken");  // ranges to take in all

    // An odd length: 2097275 bytes halve to 1048637 and 1048638, the extra byte going to the
    // second share.
    QTest::newRow("the rest after a first request, in two")
        << qint64(1048576) << qint64(2097275) << qint64(2)
        << Ranges{{1048576, 2097212}, {2097213, 3145850}} << qint64(2);
    QTest::newRow("a count below one is one") << qint64(0) << qint64(10) << qint64(0) << Ranges{{0, 9}} << qint64(1);
    // The length divided by the count is just under 512, so the first share has 511 bytes and the
    // second 512.
    QTest::newRow("1 TiB in INT_MAX shares, made one by one")
        << qint64(1048576) << (qint64(1) << 40) - 1048576 << qint64(INT_MAX)
        << Ranges{{1048576, 1049086}, {1049087, 1049598}} << qint64(INT_MAX);
}

// The shares tile the range exactly, and are made as they are taken.
void tst_RangeLedger::evenSplit()
{
    QFETCH(qint64, base);
    QFETCH(qint64, length);
    QFETCH(qint64, count);
    QFETCH(Ranges, first);
    QFETCH(qint64, taken);

    RangeLedger ledger;
    ledger.splitEvenly(base, length, count);
    for (const RangeLedger::Range &range : std::as_const(first))
        QCOMPARE(ledger.take(), range);
    // Draining INT_MAX shares would take far too long, so such a row checks its first ranges and
    // that more remain.
    if (taken > 1000) {
        QVERIFY(ledger.hasRangesLeft());
        return;
    }
    // One past the inclusive end, where the next share must start. In the first row that is
    // 3145851, which is also base + length.
    qint64 next = first.isEmpty() ? base : first.last().second + 1;
    for (qint64 i = first.size(); i < taken; ++i) {
        QVERIFY(ledger.hasRangesLeft());
        const RangeLedger::Range range = ledger.take();
        QCOMPARE(range.first, next);
        next = range.second + 1;
    }
    QVERIFY(!ledger.hasRangesLeft());
    QCOMPARE(next, base + length);
}

void tst_RangeLedger::gapsOfWhatIsDone_data()
{
    QTest::addColumn<Ranges>("done");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("pieceBytes");
    QTest::addColumn<qint64>("maxPieces");
    QTest::addColumn<Ranges>("pending");

    // 10 bytes in pieces of 4 give two pieces of 5, not three: the division rounds down, so pieces
    // come out larger than asked for rather than smaller.
    QTest::newRow("nothing done: the whole file") << Ranges{} << qint64(10) << qint64(4) << qint64(64)
                                                  << Ranges{{0, 4}, {5, 9}};
    QTest::newRow("a gap before, between and after")
        << Ranges{{2, 3}, {6, 7}} << qint64(10) << qint64(100) << qint64(64) << Ranges{{0, 1}, {4, 5}, {8, 9}};
    QTest::newRow("all done: nothing") << Ranges{{0, 9}} << qint64(10) << qint64(4) << qint64(64) << Ranges{};
    // The gap of 100 bytes would make 100 pieces of one byte; the cap of 4 makes them 25 bytes
    // each.
    QTest::newRow("a large gap in a few pieces at most")
        << Ranges{{0, 0}} << qint64(101) << qint64(1) << qint64(4) << Ranges{{1, 25}, {26, 50}, {51, 75}, {76, 100}};
}

// A resumed file asks only for what it lacks, a gap in a few pieces.
void tst_RangeLedger::gapsOfWhatIsDone()
{
    QFETCH(Ranges, done);
    QFETCH(qint64, size);
    QFETCH(qint64, pieceBytes);
    QFETCH(qint64, maxPieces);
    QFETCH(Ranges, pending);

    RangeLedger ledger;
    ledger.setDone(done);
    ledger.addGaps(size, pieceBytes, maxPieces);
    Ranges taken;
    while (ledger.hasRangesLeft())
        taken.append(ledger.take());
    QCOMPARE(taken, pending);
    // Holds because the done ranges in each row neither overlap nor pass the size; a byte asked
    // for twice or missed would change the sum.
    QCOMPARE(RangeLedger::bytesIn(taken) + RangeLedger::bytesIn(done), size);
}

QTEST_GUILESS_MAIN(tst_RangeLedger)
#include "tst_rangeledger.moc"
