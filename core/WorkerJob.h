#pragma once

#include "core/Job.h"

#include <atomic>
#include <functional>
#include <memory>

class QThreadPool;

// A job whose work runs on a thread of a QThreadPool, away from the thread
// that reads the sockets and paints the windows. The work looks at a stop
// flag between blocks (a MiB of a file, say), so that kill() returns within
// one block's time: it takes the work back if it has not begun, else raises
// the flag and waits for it. The pool must outlive the job.
class WorkerJob : public Job
{
    Q_OBJECT

public:
    // Runs on the pool's thread; returns soon after `stop` turns true.
    using Work = std::function<void(const std::atomic_bool &stop)>;

    WorkerJob(QThreadPool *pool, QObject *parent = nullptr);
    // Stops the work as kill() does, without a result.
    ~WorkerJob() override;

    void start() override;

protected:
    // The work that start() hands to the pool. It may use only what it holds
    // itself (values and shared state it captured), never the job's members:
    // it may still run while the job is being destroyed.
    void setWork(Work work);
    // On the job's thread once the work has returned (never after kill()):
    // emits the result.
    virtual void workDone() = 0;
    // On the job's thread when kill() took the work back before it began.
    virtual void workDropped() {}
    void doKill() override;

private:
    class Task;

    void taskEnded();
    // Stops the task and returns once it can no longer run or has run to
    // its end; true when it never began.
    bool stopTask();

    QThreadPool *m_pool = nullptr;
    Work m_work;
    std::unique_ptr<Task> m_task;
};
