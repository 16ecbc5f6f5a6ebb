#include "update/PutBackJob.h"

#include "fs/BusyFilePatience.h"
#include "update/CommitJob.h"
#include "update/PreviousRelease.h"
#include "update/ProgramWatch.h"

#include <QDebug>

#include <atomic>

struct PutBackJob::Outcome
{
    std::atomic_bool done{false};  // written by the work, read once it has returned
};

PutBackJob::PutBackJob(const QString &appDir, const QString &stagingDir, const UpdateJournal &journal,
                       const QString &program, QThreadPool *pool, QObject *parent)
    : WorkerJob(pool, parent)
    , m_outcome(std::make_shared<Outcome>())
{
    setWork([appDir, stagingDir, journal, program, outcome = m_outcome](const std::atomic_bool &stop) {
        if (!ProgramWatch::waitUntilGone(program, CommitJob::ProgramExitMs, &stop)) {
            if (stop)
                return;  // nothing is changed yet
            qWarning() << "still running, its files may be busy::" << program;
        }
        if (!PreviousRelease::beginPuttingBack(appDir, stagingDir, journal))
            return;
        // No stop from here on: the busy files are waited for as long as the patience allows.
        BusyFilePatience patience;
        outcome->done = PreviousRelease::moveBack(appDir, stagingDir, journal, &patience)
                        == PreviousRelease::PutBack::Done;
    });
}

PutBackJob::~PutBackJob()
{
    WorkerJob::doKill();
}

void PutBackJob::doKill()
{
    WorkerJob::doKill();
    // The work has returned: a put-back that got to its end is one.
    if (m_outcome->done)
        emitResult();
}

void PutBackJob::workDone()
{
    if (m_outcome->done)
        emitResult();
    else
        emitResult(PutBackFailed, QStringLiteral("the previous release could not be put back"));
}
