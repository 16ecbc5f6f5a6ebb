/*
 * Runs BusyFilePatience::waitAgain() until its budget or a stop flag ends the waiting, and checks
 * what each call announced as well as what it returned. A message handler installed around each
 * test diverts the busy lines into a shared list, from which the tests read the chosen pause
 * lengths. Two tests wait on a second thread and look at its results only after joining it, so the
 * plain variables their lambdas write need no lock.
 */
#include "fs/BusyFilePatience.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const QString BusyPath = QStringLiteral("update/plugins/b.dll");

// The pauses that the "busy, trying again in N ms:: PATH" lines announced, by path.
QMutex s_linesLock;
QList<QPair<int, QString>> s_announced;
// Set by init(), called for every message that is no busy line, and put back by cleanup().
QtMessageHandler s_previousHandler = nullptr;

void captureBusyLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // "busy, trying again in 50 ms:: a.dll" is kept as {50, "a.dll"}. The anchors leave messages
    // that merely contain such text to the previous handler.
    static const QRegularExpression busyLine(QStringLiteral("^busy, trying again in (\\d+) ms:: (.*)$"));
    const QRegularExpressionMatch match = busyLine.match(message);
    if (match.hasMatch()) {
        const QMutexLocker locker(&s_linesLock);
        s_announced.append({match.captured(1).toInt(), match.captured(2)});
        return;
    }
    s_previousHandler(type, context, message);
}

QList<QPair<int, QString>> announced()
{
    // The copy is taken under the lock, so a caller can walk it while another thread logs.
    const QMutexLocker locker(&s_linesLock);
    return s_announced;
}

} // namespace

class tst_BusyFilePatience : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pausesGrowUntilTheBudgetIsSpent_data();
    void pausesGrowUntilTheBudgetIsSpent();
    void noticeComesOnTheWaitingThreadBeforeEachPause();
    void stopFromAnotherThreadEndsALongPause();
    void stopRaisedBeforehandEndsAtOnce();
};

void tst_BusyFilePatience::init()
{
    // Emptied before the handler goes in, so that a test counts only its own pauses.
    s_announced.clear();
    s_previousHandler = qInstallMessageHandler(captureBusyLines);
}

void tst_BusyFilePatience::cleanup()
{
    qInstallMessageHandler(s_previousHandler);
}

void tst_BusyFilePatience::pausesGrowUntilTheBudgetIsSpent_data()
{
    QTest::addColumn<int>("budgetMs");
    QTest::addColumn<QList<int>>("pauses");

    QTest::newRow("no budget: no wait at all") << 0 << QList<int>{};
    QTest::newRow("a budget shorter than the first pause") << 30 << QList<int>{30};
    // 50 and 100 leave 150 of the 300, less than the doubled 200, so the last pause is 150.
    QTest::newRow("pauses double, the last one cut to what is left") << 300 << QList<int>{50, 100, 150};
}

void tst_BusyFilePatience::pausesGrowUntilTheBudgetIsSpent()
{
    QFETCH(int, budgetMs);
    QFETCH(QList<int>, pauses);

    BusyFilePatience patience(budgetMs);
    int waits = 0;
    while (patience.waitAgain(BusyPath)) {
        ++waits;
        QVERIFY2(patience.busyPath().isEmpty(), "named busy while there is patience left");
        // Also bounds the loop: a budget that never ran out would fail here instead of hanging.
        QVERIFY(waits <= pauses.size());
    }
    QCOMPARE(waits, pauses.size());
    QCOMPARE(patience.busyPath(), BusyPath);
    QList<int> announcedPauses;
    for (const auto &line : announced()) {
        QCOMPARE(line.second, BusyPath);
        announcedPauses.append(line.first);
    }
    QCOMPARE(announcedPauses, pauses);
    // Spent is spent: the next busy file is not waited for either.
    QVERIFY(!patience.waitAgain(QStringLiteral("other.dll")));
    // The path is that of the latest refusal, not of the file that used up the budget.
    QCOMPARE(patience.busyPath(), QStringLiteral("other.dll"));
}

void tst_BusyFilePatience::noticeComesOnTheWaitingThreadBeforeEachPause()
{
    struct Notice
    {
        QThread *thread;
        QString path;
        qint64 atMs;
    };
    QList<Notice> notices;
    QList<qint64> returnedAtMs;
    QElapsedTimer clock;
    clock.start();
    BusyFilePatience patience(BusyFilePatience::FirstPauseMs * 3);
    patience.setWaitNotice([&](const QString &path) {
        notices.append({QThread::currentThread(), path, clock.elapsed()});
    });
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        // The refusing call adds no time, so returnedAtMs and notices pair up by index.
        while (patience.waitAgain(BusyPath))
            returnedAtMs.append(clock.elapsed());
    }));
    waiter->start();
    QVERIFY(waiter->wait());

    const QList<QPair<int, QString>> lines = announced();
    QCOMPARE(notices.size(), 2);  // 50 ms, then the 100 left
    QCOMPARE(returnedAtMs.size(), notices.size());
    for (int i = 0; i < notices.size(); ++i) {
        QCOMPARE(notices.at(i).thread, waiter.get());
        QCOMPARE(notices.at(i).path, BusyPath);
        // The pause comes after the notice, whole.
        const qint64 waitedMs = returnedAtMs.at(i) - notices.at(i).atMs;
        // Only a lower bound, since a loaded machine may oversleep. The quarter allows for a sleep
        // that ends a little early: 37 ms are enough for a pause of 50.
        QVERIFY2(waitedMs >= lines.at(i).first * 3 / 4,
                 qPrintable(QStringLiteral("%1 ms of a pause of %2").arg(waitedMs).arg(lines.at(i).first)));
    }
    QCOMPARE(patience.busyPath(), BusyPath);
}

// A Close while a commit waits for a busy file ends the wait within a slice
// of the pause, not at its end.
void tst_BusyFilePatience::stopFromAnotherThreadEndsALongPause()
{
    std::atomic_bool stop{false};
    QSemaphore longPauseBegins;
    BusyFilePatience patience;
    patience.setStopFlag(&stop);
    int notices = 0;
    // The pauses double from FirstPauseMs: the fifth is 16 times as long,
    // and the stop comes while it is slept.
    const int longWait = 5;
    patience.setWaitNotice([&](const QString &) {
        if (++notices == longWait)
            longPauseBegins.release();
    });
    QElapsedTimer clock;
    qint64 stoppedWaitMs = -1;
    bool lastAnswer = true;
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        for (int wait = 1; lastAnswer; ++wait) {
            // Started before the fifth call, so the time covers its notice and the part of the
            // pause slept until the stop.
            if (wait == longWait)
                clock.start();
            lastAnswer = patience.waitAgain(BusyPath);
        }
        stoppedWaitMs = clock.elapsed();
    }));
    waiter->start();
    // The four pauses before it add up to 750 ms. The minute is there so that a missing fifth
    // notice fails the test rather than blocking it.
    QVERIFY(longPauseBegins.tryAcquire(1, 60000));
    stop = true;
    QVERIFY(waiter->wait());

    QCOMPARE(notices, longWait);
    const QList<QPair<int, QString>> lines = announced();
    QCOMPARE(lines.size(), longWait);
    const int longPauseMs = lines.last().first;
    // 50 << 4 is 800 ms. A default budget too small for the whole fifth pause would show here as a
    // shorter one.
    QCOMPARE(longPauseMs, BusyFilePatience::FirstPauseMs << (longWait - 1));
    // Below 400 ms here, which a pause slept to its end cannot meet.
    QVERIFY2(stoppedWaitMs < longPauseMs / 2,
             qPrintable(QStringLiteral("stopped after %1 ms of a pause of %2")
                            .arg(stoppedWaitMs)
                            .arg(longPauseMs)));
    QCOMPARE(patience.busyPath(), BusyPath);
}

void tst_BusyFilePatience::stopRaisedBeforehandEndsAtOnce()
{
    std::atomic_bool stop{true};
    BusyFilePatience patience;
    patience.setStopFlag(&stop);
    int notices = 0;
    patience.setWaitNotice([&](const QString &) { ++notices; });

    QVERIFY(!patience.waitAgain(BusyPath));
    QCOMPARE(patience.busyPath(), BusyPath);
    // The flag is looked at before anything is announced, so a refused wait leaves neither notice
    // nor busy line.
    QCOMPARE(notices, 0);
    QVERIFY(announced().isEmpty());
    // Once the flag is down again, the budget is still there.
    stop = false;
    QVERIFY(patience.waitAgain(BusyPath));
    QCOMPARE(notices, 1);
}

QTEST_GUILESS_MAIN(tst_BusyFilePatience)
#include "tst_busyfilepatience.moc"
