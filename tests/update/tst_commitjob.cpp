#include "fs/BusyFilePatience.h"
#include "update/CommitJob.h"
#include "update/UpdateTransaction.h"

#include "HeldFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <thread>

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

// The commit of a run on a thread of its own pool: it waits for Kolu, then
// commits; kill() ends the wait at once and changes nothing.
class tst_CommitJob : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void commitsOnItsOwnThread();
    void killEndsTheWaitForKolu();
    void killAfterTheCommitWasThroughEndsAsCommitted();
    void killLeavesTheUndoItsPatience();

private:
    // a.txt "old" in the folder, "new" staged for it.
    void stageNewA();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<UpdateTransaction> m_transaction;
    QThreadPool m_pool;
};

void tst_CommitJob::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QFile old(m_dir->filePath(QStringLiteral("a.txt")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    m_transaction = std::make_unique<UpdateTransaction>(m_dir->path());
    QVERIFY(m_transaction->isValid());
    stageNewA();
}

void tst_CommitJob::cleanup()
{
    m_transaction.reset();
    m_dir.reset();
}

void tst_CommitJob::stageNewA()
{
    const QString staged = m_transaction->newStagedPath(QStringLiteral("a.txt"));
    QFile file(staged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("new");
    file.close();
    m_transaction->replace(QStringLiteral("a.txt"), staged);
}

void tst_CommitJob::commitsOnItsOwnThread()
{
    QThread *committing = nullptr;
    m_transaction->setProgressHook([&committing](int) { committing = QThread::currentThread(); });
    CommitJob job(m_transaction.get(), m_dir->filePath(QStringLiteral("Kolu.exe")), &m_pool);
    QSignalSpy ended(&job, &Job::result);
    job.start();
    QVERIFY(ended.wait());
    QCOMPARE(job.error(), int(Job::NoError));
    QVERIFY(m_transaction->isCommitted());
    QVERIFY(committing && committing != QThread::currentThread());
    QCOMPARE(contentOf(m_dir->filePath(QStringLiteral("a.txt"))), QByteArray("new"));
    QVERIFY(m_transaction->finish());
}

// This test's own program stands for a Kolu that does not exit.
void tst_CommitJob::killEndsTheWaitForKolu()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows keeps a running program's files in place: nothing waits for it");
#endif
    CommitJob job(m_transaction.get(), QCoreApplication::applicationFilePath(), &m_pool);
    QSignalSpy waiting(&job, &CommitJob::waitingForProgram);
    QSignalSpy ended(&job, &Job::result);
    job.start();
    QVERIFY(waiting.wait());
    QVERIFY(ended.isEmpty());

    QElapsedTimer clock;
    clock.start();
    job.kill();
    QVERIFY2(clock.elapsed() < CommitJob::ProgramExitMs / 10, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(job.error(), int(Job::KilledError));
    QVERIFY(!m_transaction->isCommitted());
    QCOMPARE(contentOf(m_dir->filePath(QStringLiteral("a.txt"))), QByteArray("old"));
}

// The work has committed, its result is still on its way to the job's
// thread when kill() comes: the job ends as committed, not as killed, which
// would tell that nothing changed.
void tst_CommitJob::killAfterTheCommitWasThroughEndsAsCommitted()
{
    CommitJob job(m_transaction.get(), m_dir->filePath(QStringLiteral("Kolu.exe")), &m_pool);
    QSignalSpy ended(&job, &Job::result);
    job.start();
    // No event is handled meanwhile: the work's end is not heard yet.
    m_pool.waitForDone();
    QVERIFY(ended.isEmpty());

    job.kill();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(job.error(), int(Job::NoError));
    QVERIFY(m_transaction->isCommitted());
    QCOMPARE(contentOf(m_dir->filePath(QStringLiteral("a.txt"))), QByteArray("new"));
    QVERIFY(m_transaction->finish());
}

// b.txt is in use when the commit comes to it, and a.txt, already new, gets
// busy too (a virus scanner looks at the new file). kill() ends the wait for
// b.txt; the undo that follows still waits for a.txt as any failed commit's
// undo does, and the folder is as it was: a stop is no reason to leave a
// new a.txt beside an old b.txt.
void tst_CommitJob::killLeavesTheUndoItsPatience()
{
    const QString a = m_dir->filePath(QStringLiteral("a.txt"));
    const QString b = m_dir->filePath(QStringLiteral("b.txt"));
    QFile oldB(b);
    QVERIFY(oldB.open(QIODevice::WriteOnly));
    oldB.write("old b");
    oldB.close();
    const QString staged = m_transaction->newStagedPath(QStringLiteral("b.txt"));
    QFile newB(staged);
    QVERIFY(newB.open(QIODevice::WriteOnly));
    newB.write("new b");
    newB.close();
    m_transaction->replace(QStringLiteral("b.txt"), staged);

    HeldFile heldB;
    if (!heldB.hold(b))
        QSKIP("no file can be held here (on Linux: run through `unshare -Urm`)");
    HeldFile heldA;
    CommitJob job(m_transaction.get(), m_dir->filePath(QStringLiteral("Kolu.exe")), &m_pool);
    // On the commit's thread, as the wait for b.txt begins: a.txt is new by then.
    connect(&job, &CommitJob::waitingForFile, &job, [&](const QString &path) {
        if (path == QLatin1String("b.txt") && !heldA.isHeld())
            heldA.hold(a);
    }, Qt::DirectConnection);
    QSignalSpy waiting(&job, &CommitJob::waitingForFile);
    job.start();
    QVERIFY(waiting.wait());
    QVERIFY(heldA.isHeld());

    // a.txt is let go a few pauses into the undo, from elsewhere: kill() waits for the undo.
    std::thread letGo([&heldA] {
        QThread::msleep(4 * BusyFilePatience::FirstPauseMs);
        heldA.release();
    });
    job.kill();
    letGo.join();
    heldB.release();

    QCOMPARE(job.error(), int(Job::KilledError));
    QVERIFY(!m_transaction->isCommitted());
    QCOMPARE(contentOf(a), QByteArray("old"));
    QCOMPARE(contentOf(b), QByteArray("old b"));
}

QTEST_GUILESS_MAIN(tst_CommitJob)
#include "tst_commitjob.moc"
