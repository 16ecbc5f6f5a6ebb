#include "update/CommitJob.h"

#include "update/ProgramWatch.h"
#include "update/UpdateTransaction.h"

#include <QDebug>
#include <QElapsedTimer>

struct CommitJob::Outcome
{
    bool committed = false;  // written by the work, read once it has returned
};

CommitJob::CommitJob(UpdateTransaction *transaction, const QString &program, QThreadPool *pool,
                     QObject *parent)
    : WorkerJob(pool, parent)
    , m_outcome(std::make_shared<Outcome>())
{
    // The job lives while the work runs (its destructor stops the work
    // first), so that the work may emit its signals.
    setWork([transaction, program, outcome = m_outcome, self = this](const std::atomic_bool &stop) {
        const bool gone = ProgramWatch::waitUntilGone(program, ProgramExitMs, &stop,
                                                      [self] { emit self->waitingForProgram(); });
        if (stop)
            return;  // nothing is changed yet
        if (!gone)
            qWarning() << "still running, its files may be busy::" << program;
        transaction->setStopFlag(&stop);
        transaction->setWaitNotice([self](const QString &path) { emit self->waitingForFile(path); });
        QElapsedTimer commitClock;
        commitClock.start();
        outcome->committed = transaction->commit();
        qDebug().noquote() << QStringLiteral("commit:: %1 steps in %2 ms, %3")
                                  .arg(transaction->stepCount())
                                  .arg(commitClock.elapsed())
                                  .arg(outcome->committed ? QStringLiteral("done") : QStringLiteral("failed"));
        // Neither outlives the work.
        transaction->setStopFlag(nullptr);
        transaction->setWaitNotice({});
    });
}

CommitJob::~CommitJob()
{
    // Before the signals go that the work emits; without a result.
    WorkerJob::doKill();
}

void CommitJob::doKill()
{
    WorkerJob::doKill();
    // The work has returned: what it found is this thread's to read.
    if (m_outcome->committed)
        emitResult();
}

void CommitJob::workDone()
{
    if (m_outcome->committed)
        emitResult();
    else
        emitResult(CommitFailed, QStringLiteral("the files could not take their places"));
}
