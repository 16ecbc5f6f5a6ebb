#include "update/WorkerJob.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <memory>

namespace {

// What the work of a SpinJob did, seen from the test.
struct Probe
{
    std::atomic_int runs{0};
    std::atomic_bool began{false};
    std::atomic_bool returned{false};
    std::atomic_bool release{false};  // lets the work end by itself
};

// Works until it is released or stopped.
class SpinJob : public WorkerJob
{
public:
    SpinJob(QThreadPool *pool, std::shared_ptr<Probe> probe)
        : WorkerJob(pool)
    {
        setWork([probe](const std::atomic_bool &stop) {
            ++probe->runs;
            probe->began = true;
            while (!stop && !probe->release)
                QThread::msleep(1);
            probe->returned = true;
        });
    }

    int doneCalls = 0;
    int droppedCalls = 0;

private:
    void workDone() override
    {
        ++doneCalls;
        emitResult();
    }
    void workDropped() override { ++droppedCalls; }
};

enum class When { BeforeStart, Queued, Working, AfterEnd, Destroyed };

} // namespace

Q_DECLARE_METATYPE(When)

// The contract of a job whose work runs on a worker thread: one result,
// and nothing running once kill() or the destructor has returned.
class tst_Jobs : public QObject
{
    Q_OBJECT

private slots:
    void killedOrDestroyed_data();
    void killedOrDestroyed();
};

void tst_Jobs::killedOrDestroyed_data()
{
    QTest::addColumn<When>("when");
    QTest::addColumn<int>("results");    // result() emitted, in all
    QTest::addColumn<int>("error");      // of the one result
    QTest::addColumn<int>("runs");       // the work began
    QTest::addColumn<int>("doneCalls");
    QTest::addColumn<int>("droppedCalls");

    QTest::newRow("killed before start") << When::BeforeStart << 1 << int(Job::KilledError) << 0 << 0 << 0;
    QTest::newRow("killed while queued") << When::Queued << 1 << int(Job::KilledError) << 0 << 0 << 1;
    QTest::newRow("killed while working") << When::Working << 1 << int(Job::KilledError) << 1 << 0 << 0;
    QTest::newRow("killed after its end") << When::AfterEnd << 1 << int(Job::NoError) << 1 << 1 << 0;
    QTest::newRow("destroyed while working") << When::Destroyed << 0 << -1 << 1 << 0 << 0;
}

void tst_Jobs::killedOrDestroyed()
{
    QFETCH(When, when);
    QFETCH(int, results);
    QFETCH(int, error);
    QFETCH(int, runs);
    QFETCH(int, doneCalls);
    QFETCH(int, droppedCalls);

    QThreadPool pool;
    pool.setMaxThreadCount(1);
    // Holds the one thread, so that a job started behind it waits in the queue.
    auto blockerProbe = std::make_shared<Probe>();
    SpinJob blocker(&pool, blockerProbe);

    auto probe = std::make_shared<Probe>();
    auto *job = new SpinJob(&pool, probe);
    QSignalSpy spy(job, &Job::result);
    int seenError = -1;
    connect(job, &Job::result, this, [&seenError](Job *ended) { seenError = ended->error(); });

    switch (when) {
    case When::BeforeStart:
        job->kill();
        job->start();  // a job is used once
        break;
    case When::Queued:
        blocker.start();
        QTRY_VERIFY(blockerProbe->began);
        job->start();
        job->kill();
        blockerProbe->release = true;
        QTRY_VERIFY(blocker.isFinished());
        break;
    case When::Working:
        job->start();
        QTRY_VERIFY(probe->began);
        job->kill();
        // kill() returns once the work has.
        QVERIFY(probe->returned);
        break;
    case When::AfterEnd:
        job->start();
        probe->release = true;
        QTRY_COMPARE(spy.count(), 1);
        job->kill();
        break;
    case When::Destroyed:
        job->start();
        QTRY_VERIFY(probe->began);
        delete job;
        job = nullptr;
        QVERIFY(probe->returned);
        break;
    }
    pool.waitForDone();
    // A result queued from the worker thread must not come after all.
    QTest::qWait(20);

    QCOMPARE(spy.count(), results);
    QCOMPARE(seenError, error);
    QCOMPARE(probe->runs.load(), runs);
    if (job) {
        QCOMPARE(job->doneCalls, doneCalls);
        QCOMPARE(job->droppedCalls, droppedCalls);
        QCOMPARE(job->isFinished(), true);
    }
    delete job;
}

QTEST_GUILESS_MAIN(tst_Jobs)
#include "tst_jobs.moc"
