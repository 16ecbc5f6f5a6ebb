#include "core/WorkerJob.h"

#include <QMetaObject>
#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>

class WorkerJob::Task : public QRunnable
{
public:
    Task(WorkerJob *job, Work work)
        : m_job(job)
        , m_work(std::move(work))
    {
        setAutoDelete(false);
    }

    void run() override
    {
        if (!stop)
            m_work(stop);
        // Queued to the job; dropped should the job be gone by then, which
        // it cannot be before `ended` is released.
        QMetaObject::invokeMethod(m_job, &WorkerJob::taskEnded, Qt::QueuedConnection);
        ended.release();
    }

    std::atomic_bool stop{false};
    QSemaphore ended;
    bool settled = false;  // the task can no longer run, or has run to its end

private:
    WorkerJob *m_job;
    Work m_work;
};

WorkerJob::WorkerJob(QThreadPool *pool, QObject *parent)
    : Job(parent)
    , m_pool(pool)
{
}

WorkerJob::~WorkerJob()
{
    stopTask();
}

void WorkerJob::setWork(Work work)
{
    m_work = std::move(work);
}

void WorkerJob::start()
{
    if (m_task || isFinished() || !m_work)
        return;
    m_task = std::make_unique<Task>(this, std::move(m_work));
    m_pool->start(m_task.get());
}

void WorkerJob::doKill()
{
    if (stopTask())
        workDropped();
}

bool WorkerJob::stopTask()
{
    if (!m_task || m_task->settled)
        return false;
    m_task->stop = true;
    m_task->settled = true;
    if (m_pool->tryTake(m_task.get()))
        return true;
    m_task->ended.acquire();
    return false;
}

void WorkerJob::taskEnded()
{
    if (m_task && !m_task->settled) {
        m_task->ended.acquire();  // released right after this call was queued
        m_task->settled = true;
    }
    if (!isFinished())
        workDone();
}
