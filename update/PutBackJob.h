#pragma once

#include "core/WorkerJob.h"
#include "update/UpdateJournal.h"

#include <QString>

#include <memory>

class QThreadPool;

// Puts the previous release back over a new one that failed its probation,
// on a thread of its own pool: it waits for Kolu to have exited where a
// running program keeps its files in place (Windows), then holds the new
// version back, marks the journal and moves the previous release's files
// back (PreviousRelease::beginPuttingBack(), moveBack()). Recording the
// previous version and removing the staging folder are the caller's, on its
// own thread, once this has ended with NoError.
//
// kill() ends the wait for Kolu at once, with nothing changed; once the
// files have begun to move, they go back to the end (a half put-back
// release is no state to leave), then the job ends as killed or as done.
class PutBackJob : public WorkerJob
{
    Q_OBJECT

public:
    enum Error {
        PutBackFailed = Job::UserDefinedError,
    };

    // `program`: the path of Kolu's executable in the application folder.
    PutBackJob(const QString &appDir, const QString &stagingDir, const UpdateJournal &journal,
               const QString &program, QThreadPool *pool, QObject *parent = nullptr);
    ~PutBackJob() override;

protected:
    void doKill() override;
    void workDone() override;

private:
    struct Outcome;

    std::shared_ptr<Outcome> m_outcome;
};
