#include "update/CommitJob.h"
#include "update/UpdateTransaction.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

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

QTEST_GUILESS_MAIN(tst_CommitJob)
#include "tst_commitjob.moc"
