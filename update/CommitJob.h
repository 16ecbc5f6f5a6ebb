#pragma once

#include "core/WorkerJob.h"

#include <QString>

#include <memory>

class QThreadPool;
class UpdateTransaction;

// The commit of an update run, on a thread of its own pool: it waits for
// Kolu to have exited (ProgramWatch), then carries the transaction's steps
// out (UpdateTransaction::commit()), waiting for busy files as the
// transaction's patience allows. Meanwhile the thread that made the job
// goes on (the window repaints and answers): waitingForProgram() and
// waitingForFile() reach it, queued, each time a wait begins.
//
// kill() ends either wait at once: a commit that had not begun changes
// nothing, one under way fails and puts the folder back as every failed
// commit does (that undo still waits for a busy file as long as the
// patience allows, and kill() with it). Only the job's thread touches the transaction until result(),
// or until kill() returns; the transaction must outlive the job.
//
// Ends with NoError once committed, CommitFailed when the commit failed
// (UpdateTransaction::failedStep() and busyPath() tell why).
class CommitJob : public WorkerJob
{
    Q_OBJECT

public:
    enum Error {
        CommitFailed = Job::UserDefinedError,
    };

    // How long the commit waits for Kolu to have exited where a running
    // program keeps its files in place (Windows); busy files are waited for
    // after that.
    static constexpr int ProgramExitMs = 30000;

    // `program`: the path of Kolu's executable in the application folder.
    CommitJob(UpdateTransaction *transaction, const QString &program, QThreadPool *pool,
              QObject *parent = nullptr);
    // Stops the work as kill() does, without a result.
    ~CommitJob() override;

signals:
    // Kolu still runs: the commit waits for it to exit.
    void waitingForProgram();
    // `path` (relative to the application folder) is in use: the commit
    // waits to try it again.
    void waitingForFile(const QString &path);

protected:
    // A work that got to its end before it saw the stop has committed: the
    // job then ends as committed (see Job::doKill()).
    void doKill() override;
    void workDone() override;

private:
    struct Outcome;

    std::shared_ptr<Outcome> m_outcome;
};
