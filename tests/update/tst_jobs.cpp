#include "core/CompositeJob.h"
#include "core/Sha256.h"
#include "core/WorkerJob.h"
#include "download/DownloadPool.h"
#include "download/ArrivalDigest.h"
#include "download/DownloadControl.h"
#include "update/CommitJob.h"
#include "update/StagedDownload.h"
#include "update/ItemJob.h"
#include "update/LocalDigests.h"
#include "update/PatchJob.h"
#include "update/PatchQueue.h"
#include "update/ReleaseIndexFetch.h"
#include "update/StagedFileCheck.h"
#include "update/StagedFileSync.h"
#include "update/StagingFolder.h"
#include "update/UpdateRun.h"
#include "update/UpdateTransaction.h"

#include "HttpTestServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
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

// What a sub-job of a TestComposite did, in the order it happened.
using Events = QStringList;

// Ends when told to; notes its kill.
class ManualJob : public Job
{
public:
    ManualJob(const QString &name, Events *events, QObject *parent = nullptr)
        : Job(parent)
        , m_name(name)
        , m_events(events)
    {
        setObjectName(name);
    }

    void start() override {}
    void finish(int error = NoError) { emitResult(error, QStringLiteral("failed")); }

private:
    void doKill() override { m_events->append(QStringLiteral("kill ") + m_name); }

    QString m_name;
    Events *m_events;
};

// Opens CompositeJob up to the test; ends once its last sub-job has.
class TestComposite : public CompositeJob
{
public:
    explicit TestComposite(Events *events, QObject *parent = nullptr)
        : CompositeJob(parent)
        , m_events(events)
    {
        connect(this, &Job::result, this, [this] { m_events->append(QStringLiteral("result composite")); });
    }

    using CompositeJob::addSubjob;
    using CompositeJob::hasSubjobs;
    using CompositeJob::killSubjobs;
    using CompositeJob::removeSubjob;
    using CompositeJob::subjobs;

    void start() override {}

private:
    void subjobFinished(Job *job) override
    {
        m_events->append(QStringLiteral("finished ") + job->objectName());
        CompositeJob::subjobFinished(job);
        if (!hasSubjobs())
            emitResult();
    }

    Events *m_events;
};

// Runs the deletions that deleteLater() put off.
void deleteLaterNow()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// When a job of the table is killed, or destroyed.
enum class Moment { BeforeStart, InItsWork, AfterItsResult, DestroyedInItsWork };

// Keeps the one thread of a pool busy until released, so that the work of a
// job handed to the pool waits in its queue: the job is under way, and stays so.
class PoolHold
{
public:
    explicit PoolHold(QThreadPool *pool)
    {
        pool->setMaxThreadCount(1);
        pool->start([gate = m_gate] { gate->acquire(); });
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;

    void release()
    {
        if (!std::exchange(m_released, true))
            m_gate->release();
    }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    bool m_released = false;
};

// What the jobs of the table work with: an application folder with one file
// and a transaction's staging folder in it, a server whose answers wait
// until release(), a download pool, and pools whose threads are held until then.
struct JobFixture
{
    static constexpr int ContentBytes = 4000;

    JobFixture()
        : content(ContentBytes, Qt::Uninitialized)
    {
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 + i / 251);
        digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        const QString app = appPath();
        QDir().mkpath(app);
        QDir().mkpath(runAppPath());
        for (const QString &path : {app + QStringLiteral("/data.bin"), runAppPath() + QStringLiteral("/data.bin")}) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write("the older version\n");
        }
        transaction = std::make_unique<UpdateTransaction>(app);
        for (const QString &name : {QStringLiteral("data.bin"), QStringLiteral("release.kolu"),
                                    QStringLiteral("release.kolu.minisig"), QStringLiteral("test.txt")})
            serve(name, content);
    }

    QString appPath() const { return root.filePath(QStringLiteral("app")); }
    // Where an UpdateRun works, which makes its own transaction.
    QString runAppPath() const { return root.filePath(QStringLiteral("run")); }
    QString url(const QString &name) const { return server.url(QStringLiteral("/files/") + name).toString(); }
    std::shared_ptr<const StagingFolder> staging() const { return transaction->staging(); }

    // A file of the staging folder with the content, as a download leaves it.
    QString stagedFile()
    {
        const QString name = transaction->newStagedName(QStringLiteral("data.bin"));
        QFile file;
        if (staging()->openFile(&file, name, StagingFolder::Access::Rewrite))
            file.write(content);
        return name;
    }

    int heldFor(const QString &name) const
    {
        return int(std::count_if(held.cbegin(), held.cend(), [&](const Held &request) {
            return request.request.path == "/files/" + name.toUtf8();
        }));
    }

    // Lets everything the fixture holds go on.
    void release()
    {
        holding = false;
        for (const Held &request : std::exchange(held, {})) {
            if (request.socket && request.socket->state() == QAbstractSocket::ConnectedState)
                request.answer(request.request, request.socket);
        }
        checksHold.release();
        syncsHold.release();
        commitsHold.release();
        patchesHold.release();
        spin->release = true;
    }

    struct Held
    {
        HttpTestServer::Request request;
        QPointer<QTcpSocket> socket;
        HttpTestServer::Handler answer;
    };

    void serve(const QString &name, const QByteArray &body)
    {
        const HttpTestServer::Handler answer = HttpTestServer::contentHandler(body, {});
        server.route("/files/" + name.toUtf8(),
                     [this, answer](const HttpTestServer::Request &request, QTcpSocket *socket) {
                         if (holding)
                             held.append({request, socket, answer});
                         else
                             answer(request, socket);
                     });
    }

    QTemporaryDir root;
    QByteArray content;
    QString digest;
    HttpTestServer server;
    QList<Held> held;
    bool holding = true;
    DownloadPool pool;
    QThreadPool spinPool;  // SpinJobs hold themselves
    QThreadPool checks;
    QThreadPool syncs;
    QThreadPool commits;
    PatchQueue patches;
    std::unique_ptr<UpdateTransaction> transaction;
    std::shared_ptr<Probe> spin = std::make_shared<Probe>();
    Events events;
    // Released before the pools go.
    PoolHold checksHold{&checks};
    PoolHold syncsHold{&syncs};
    PoolHold commitsHold{&commits};
    PoolHold patchesHold{patches.thread()};
};

// One job class of the table: makes a job in the fixture and tells when the
// job, started, is held in its work.
struct JobClass
{
    std::function<Job *(JobFixture &)> make;
    std::function<bool(const JobFixture &)> inWork = [](const JobFixture &) { return true; };
};

// A composite whose sub-job spins until the fixture releases it.
class SpinGroup : public TestComposite
{
public:
    explicit SpinGroup(JobFixture &fixture)
        : TestComposite(&fixture.events)
        , m_spin(new SpinJob(&fixture.spinPool, fixture.spin))
    {
        m_spin->setObjectName(QStringLiteral("spin"));
        addSubjob(m_spin);
    }

    void start() override { m_spin->start(); }

private:
    SpinJob *m_spin;
};

// The jobs of the table, each as the fixture makes it.

Job *makeSpinJob(JobFixture &fixture)
{
    return new SpinJob(&fixture.spinPool, fixture.spin);
}

Job *makeSpinGroup(JobFixture &fixture)
{
    return new SpinGroup(fixture);
}

Job *makeDownloadControl(JobFixture &fixture)
{
    DownloadRequest request;
    request.url = QUrl(fixture.url(QStringLiteral("data.bin")));
    request.pool = &fixture.pool;
    return StagedDownload::create(request, fixture.staging(),
                                  fixture.transaction->newStagedName(QStringLiteral("data.bin")), nullptr);
}

// With a key (one that signed nothing here): the index and its signature, two downloads.
Job *makeReleaseIndexFetch(JobFixture &fixture)
{
    return new ReleaseIndexFetch(fixture.url(QStringLiteral("release.kolu")),
                                 "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", QStringLiteral("2.1"),
                                 &fixture.pool, fixture.transaction.get());
}

Job *makeItemJob(JobFixture &fixture)
{
    ReleasePlan::Step step;
    step.action = ReleasePlan::Step::Action::Fetch;
    step.item.path = QStringLiteral("data.bin");
    step.target = QStringLiteral("data.bin");
    step.url = fixture.url(QStringLiteral("data.bin"));
    step.digest = fixture.digest;
    step.size = fixture.content.size();
    const ItemJob::Resources resources{fixture.transaction.get(), &fixture.pool, &fixture.checks, &fixture.syncs,
                                       &fixture.patches, false};
    return new ItemJob(step, resources);
}

// Its patch is not there: it fails once its turn comes.
Job *makePatchJob(JobFixture &fixture)
{
    const PatchJob::Files files{fixture.transaction->folder().filePath(QStringLiteral("data.bin")),
                                fixture.staging(),
                                fixture.transaction->newStagedName(QStringLiteral("data.bin.patch")),
                                fixture.transaction->newStagedName(QStringLiteral("data.bin")),
                                QString(),
                                fixture.digest,
                                fixture.content.size(),
                                -1};
    return new PatchJob(files, &fixture.patches);
}

Job *makeStagedFileCheck(JobFixture &fixture)
{
    return new StagedFileCheck(fixture.staging(), fixture.stagedFile(),
                               fixture.transaction->folder().filePath(QStringLiteral("data.bin")), fixture.digest,
                               &fixture.checks);
}

Job *makeStagedFileSync(JobFixture &fixture)
{
    return new StagedFileSync(fixture.staging(), fixture.stagedFile(), &fixture.syncs);
}

// The commit of one staged file over the folder's data.bin.
Job *makeCommitJob(JobFixture &fixture)
{
    fixture.transaction->replace(QStringLiteral("data.bin"), fixture.staging()->filePath(fixture.stagedFile()));
    return new CommitJob(fixture.transaction.get(), fixture.appPath() + QStringLiteral("/Kolu.exe"),
                         &fixture.commits);
}

Job *makeLocalDigests(JobFixture &fixture)
{
    return new LocalDigests({fixture.appPath() + QStringLiteral("/data.bin")}, &fixture.checks);
}

Job *makeUpdateRun(JobFixture &fixture)
{
    Manifest manifest;
    manifest.newVersion = QStringLiteral("2.1");
    manifest.server = fixture.url(QString());
    manifest.testFile = QStringLiteral("test.txt");
    manifest.updateList = {QStringLiteral("data.bin")};
    manifest.sha256.insert(QStringLiteral("data.bin"), fixture.digest);
    auto *run = new UpdateRun(manifest, fixture.runAppPath());
    run->setVersionRecorder([](const QString &) { return true; });
    return run;
}

// In its work once the server holds a request for each of `names`.
std::function<bool(const JobFixture &)> requested(const QStringList &names)
{
    return [names](const JobFixture &fixture) {
        return std::all_of(names.cbegin(), names.cend(),
                           [&fixture](const QString &name) { return fixture.heldFor(name) > 0; });
    };
}

bool spinning(const JobFixture &fixture)
{
    return fixture.spin->began;
}

// Every job class: one row each. Those on the fixture's pools wait in their
// queues, which counts as their work.
QList<QPair<const char *, JobClass>> jobClasses()
{
    return {
        {"WorkerJob", {makeSpinJob, spinning}},
        {"CompositeJob", {makeSpinGroup, spinning}},
        {"DownloadControl", {makeDownloadControl, requested({QStringLiteral("data.bin")})}},
        {"ReleaseIndexFetch",
         {makeReleaseIndexFetch, requested({QStringLiteral("release.kolu"), QStringLiteral("release.kolu.minisig")})}},
        {"ItemJob", {makeItemJob, requested({QStringLiteral("data.bin")})}},
        {"PatchJob", {makePatchJob}},
        {"StagedFileCheck", {makeStagedFileCheck}},
        {"StagedFileSync", {makeStagedFileSync}},
        {"LocalDigests", {makeLocalDigests}},
        {"CommitJob", {makeCommitJob}},
        {"UpdateRun", {makeUpdateRun, requested({QStringLiteral("test.txt")})}},
    };
}

} // namespace

Q_DECLARE_METATYPE(JobClass)

Q_DECLARE_METATYPE(When)
Q_DECLARE_METATYPE(Moment)

// The contract of every job: one result, KilledError once kill() has
// returned before the job ended, nothing once it has ended or gone; and
// that of a job whose work runs on a worker thread: nothing running once
// kill() or the destructor has returned.
class tst_Jobs : public QObject
{
    Q_OBJECT

private slots:
    void everyJobKilled_data();
    void everyJobKilled();
    void killedOrDestroyed_data();
    void killedOrDestroyed();
    void digestOnArrival_data();
    void digestOnArrival();
    void compositeHearsItsSubjobs();
    void compositeLetsGoOfASubjob();
    void compositeKillsSubjobsSilently();
    void compositeKilled();
    void compositeDeletion();
};

void tst_Jobs::everyJobKilled_data()
{
    QTest::addColumn<JobClass>("jobClass");
    QTest::addColumn<Moment>("moment");
    for (const auto &[name, jobClass] : jobClasses()) {
        QTest::addRow("%s killed before start", name) << jobClass << Moment::BeforeStart;
        QTest::addRow("%s killed in its work", name) << jobClass << Moment::InItsWork;
        QTest::addRow("%s killed after its result", name) << jobClass << Moment::AfterItsResult;
        QTest::addRow("%s destroyed in its work", name) << jobClass << Moment::DestroyedInItsWork;
    }
}

void tst_Jobs::everyJobKilled()
{
    QFETCH(JobClass, jobClass);
    QFETCH(Moment, moment);

    JobFixture fixture;
    QVERIFY(fixture.root.isValid());
    QVERIFY(fixture.transaction->isValid());
    QPointer<Job> job = jobClass.make(fixture);
    QSignalSpy results(job.data(), &Job::result);
    QList<int> told;  // error() as each result() found it
    connect(job, &Job::result, this, [&told](Job *ended) { told.append(ended->error()); });

    int errorAtResult = -1;
    QString errorStringAtResult;
    switch (moment) {
    case Moment::BeforeStart:
        job->kill();
        QCOMPARE(results.count(), 1);  // kill() returns with the result
        job->start();                  // a job is used once
        break;
    case Moment::InItsWork:
        job->start();
        QTRY_VERIFY(jobClass.inWork(fixture));
        QCOMPARE(results.count(), 0);
        job->kill();
        QCOMPARE(results.count(), 1);
        break;
    case Moment::AfterItsResult:
        job->start();
        fixture.release();
        QTRY_COMPARE_WITH_TIMEOUT(results.count(), 1, 30000);
        errorAtResult = job->error();
        errorStringAtResult = job->errorString();
        job->kill();
        QCOMPARE(job->error(), errorAtResult);
        QCOMPARE(job->errorString(), errorStringAtResult);
        break;
    case Moment::DestroyedInItsWork:
        job->start();
        QTRY_VERIFY(jobClass.inWork(fixture));
        delete job.data();
        break;
    }
    // What the fixture held goes on now: none of it may reach the job any more.
    fixture.release();
    QTest::qWait(100);
    deleteLaterNow();

    if (moment == Moment::DestroyedInItsWork) {
        QCOMPARE(results.count(), 0);
        return;
    }
    QVERIFY(job);
    QCOMPARE(results.count(), 1);
    QVERIFY(job->isFinished());
    if (moment == Moment::AfterItsResult) {
        QCOMPARE(told, QList<int>{errorAtResult});
        QCOMPARE(job->errorString(), errorStringAtResult);
    } else {
        QCOMPARE(told, QList<int>{Job::KilledError});
        QCOMPARE(job->error(), int(Job::KilledError));
    }
    delete job.data();
    deleteLaterNow();
}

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

void tst_Jobs::digestOnArrival_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("arrivals");  // what arrived() is told, in order
    QTest::addColumn<qint64>("completeAt");       // what complete() is told
    QTest::addColumn<bool>("known");              // a digest comes out

    constexpr qint64 Step = ArrivalDigest::StepBytes;
    QTest::newRow("empty file") << qint64(0) << QList<qint64>{} << qint64(0) << true;
    QTest::newRow("less than a step") << qint64(1000) << QList<qint64>{10, 999} << qint64(1000) << true;
    QTest::newRow("steps and odd edges")
        << 3 * Step + 12345 << QList<qint64>{Step - 1, Step + 1, 2 * Step + 7, 2 * Step + 7, 3 * Step}
        << 3 * Step + 12345 << true;
    QTest::newRow("arrivals told out of order") << 2 * Step + 5 << QList<qint64>{2 * Step, Step + 3, Step}
                                                << 2 * Step + 5 << true;
    QTest::newRow("the file is shorter than said") << Step + 10 << QList<qint64>{Step} << Step + 20 << false;
}

// The digest worked out piece by piece as the file fills is the file's own.
void tst_Jobs::digestOnArrival()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(qint64, completeAt);
    QFETCH(bool, known);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("arriving.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray content(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[int(i)] = char((i * 131) ^ (i >> 13));
    QThreadPool pool;
    ArrivalDigest digest(std::make_unique<QFile>(path), &pool);
    QSignalSpy finished(&digest, &ArrivalDigest::finished);
    // The file fills as the arrivals say: a piece of work never reads past them.
    qint64 written = 0;
    for (const qint64 arrived : std::as_const(arrivals)) {
        if (arrived > written) {
            QCOMPARE(file.write(content.constData() + written, arrived - written), arrived - written);
            QVERIFY(file.flush());
            written = arrived;
        }
        digest.arrived(arrived);
        QTest::qWait(1);
    }
    QCOMPARE(file.write(content.constData() + written, size - written), size - written);
    file.close();
    digest.complete(completeAt);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QVERIFY(digest.isFinished());
    QCOMPARE(digest.digest(), known ? Sha256::ofFile(path) : QString());
}

// A sub-job's result reaches subjobFinished(), which lets go of it; the
// sub-job goes only once its own emission is over.
void tst_Jobs::compositeHearsItsSubjobs()
{
    Events events;
    TestComposite composite(&events);
    QObject owner;
    auto *a = new ManualJob(QStringLiteral("a"), &events);
    auto *b = new ManualJob(QStringLiteral("b"), &events, &owner);
    QVERIFY(!composite.addSubjob(nullptr));
    QVERIFY(composite.addSubjob(a));
    QVERIFY(!composite.addSubjob(a));
    QVERIFY(composite.addSubjob(b));
    QCOMPARE(a->parent(), &composite);  // taken in
    QCOMPARE(b->parent(), &owner);      // keeps its own
    QCOMPARE(composite.subjobs(), (QList<Job *>{a, b}));

    QPointer<Job> aLeft(a);
    bool aAliveWhenHeard = false;
    connect(a, &Job::result, this, [&] { aAliveWhenHeard = aLeft; });  // after the composite's slot
    a->finish(Job::UserDefinedError);
    QVERIFY(aAliveWhenHeard);
    QCOMPARE(events, Events{QStringLiteral("finished a")});
    QCOMPARE(composite.subjobs(), QList<Job *>{b});
    QVERIFY(!composite.isFinished());
    deleteLaterNow();
    QVERIFY(!aLeft);

    b->finish();
    QCOMPARE(events, (Events{QStringLiteral("finished a"), QStringLiteral("finished b"),
                             QStringLiteral("result composite")}));
    QVERIFY(!composite.hasSubjobs());
    QCOMPARE(composite.error(), int(Job::NoError));
}

// A job let go of is neither heard nor killed any more, and nothing else is let go of.
void tst_Jobs::compositeLetsGoOfASubjob()
{
    Events events;
    TestComposite composite(&events);
    ManualJob stranger(QStringLiteral("stranger"), &events);
    auto *a = new ManualJob(QStringLiteral("a"), &events);
    QVERIFY(!composite.removeSubjob(&stranger));
    QVERIFY(!composite.removeSubjob(nullptr));
    QVERIFY(composite.addSubjob(a));
    QVERIFY(composite.removeSubjob(a));
    QVERIFY(!composite.removeSubjob(a));
    QVERIFY(!composite.hasSubjobs());
    QCOMPARE(a->parent(), &composite);  // still its owner

    a->finish();
    composite.kill();
    QCOMPARE(events, Events{QStringLiteral("result composite")});
    QCOMPARE(a->error(), int(Job::NoError));
}

// killSubjobs() kills them all and hears none of the results, not even one
// that a kill brings about in another sub-job.
void tst_Jobs::compositeKillsSubjobsSilently()
{
    Events events;
    TestComposite composite(&events);
    QPointer<ManualJob> a = new ManualJob(QStringLiteral("a"), &events);
    QPointer<ManualJob> b = new ManualJob(QStringLiteral("b"), &events);
    QPointer<ManualJob> c = new ManualJob(QStringLiteral("c"), &events);
    for (Job *job : {a.data(), b.data(), c.data()})
        QVERIFY(composite.addSubjob(job));
    ManualJob *endsWithA = c;
    connect(a, &Job::result, this, [endsWithA] { endsWithA->finish(); });
    QSignalSpy aResult(a, &Job::result);

    composite.killSubjobs();
    QCOMPARE(events, (Events{QStringLiteral("kill a"), QStringLiteral("kill b")}));
    QVERIFY(!composite.hasSubjobs());
    QVERIFY(!composite.isFinished());
    QCOMPARE(aResult.count(), 1);
    QCOMPARE(a->error(), int(Job::KilledError));
    QCOMPARE(b->error(), int(Job::KilledError));
    QCOMPARE(c->error(), int(Job::NoError));
    deleteLaterNow();
    QVERIFY(!a);
    QVERIFY(!b);
    QVERIFY(!c);
}

// kill() of the composite kills its sub-jobs, then ends it: one result, KilledError.
void tst_Jobs::compositeKilled()
{
    Events events;
    TestComposite composite(&events);
    QVERIFY(composite.addSubjob(new ManualJob(QStringLiteral("a"), &events)));
    QVERIFY(composite.addSubjob(new ManualJob(QStringLiteral("b"), &events)));
    QSignalSpy done(&composite, &Job::result);
    composite.kill();
    composite.kill();
    QCOMPARE(events, (Events{QStringLiteral("kill a"), QStringLiteral("kill b"), QStringLiteral("result composite")}));
    QCOMPARE(done.count(), 1);
    QCOMPARE(composite.error(), int(Job::KilledError));
    QVERIFY(!composite.hasSubjobs());
}

// A sub-job deleted elsewhere is one no more; a composite deleted with its
// sub-jobs under way takes its children along and hears nothing after; one
// deleted later from its own result, which a sub-job's brought about, goes cleanly.
void tst_Jobs::compositeDeletion()
{
    Events events;
    QObject owner;
    auto *composite = new TestComposite(&events);
    QPointer<ManualJob> child = new ManualJob(QStringLiteral("child"), &events);
    auto *kept = new ManualJob(QStringLiteral("kept"), &events, &owner);
    auto *gone = new ManualJob(QStringLiteral("gone"), &events);
    for (Job *job : {static_cast<Job *>(child.data()), static_cast<Job *>(kept), static_cast<Job *>(gone)})
        QVERIFY(composite->addSubjob(job));
    delete gone;
    QCOMPARE(composite->subjobs(), (QList<Job *>{child.data(), kept}));
    delete composite;
    QVERIFY(!child);
    kept->finish();
    QCOMPARE(events, Events{});

    QPointer<TestComposite> last = new TestComposite(&events);
    QPointer<ManualJob> only = new ManualJob(QStringLiteral("only"), &events);
    QVERIFY(last->addSubjob(only));
    connect(last, &Job::result, last, &QObject::deleteLater);
    only->finish();
    QCOMPARE(events, (Events{QStringLiteral("finished only"), QStringLiteral("result composite")}));
    deleteLaterNow();
    QVERIFY(!last);
    QVERIFY(!only);
}

QTEST_GUILESS_MAIN(tst_Jobs)
#include "tst_jobs.moc"
