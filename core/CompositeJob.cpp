#include "core/CompositeJob.h"

#include <utility>

CompositeJob::CompositeJob(QObject *parent)
    : Job(parent)
{
}

CompositeJob::~CompositeJob()
{
    // Before the children go: their destroyed() must not reach this half-gone job.
    for (Job *job : std::as_const(m_subjobs))
        job->disconnect(this);
    m_subjobs.clear();
}

bool CompositeJob::addSubjob(Job *job)
{
    if (!job || m_subjobs.contains(job))
        return false;
    if (!job->parent())
        job->setParent(this);
    m_subjobs.append(job);
    connect(job, &Job::result, this, &CompositeJob::subjobResult);
    // Deleted by someone else: it is a sub-job no more.
    connect(job, &QObject::destroyed, this, [this, job] { m_subjobs.removeOne(job); });
    return true;
}

bool CompositeJob::removeSubjob(Job *job)
{
    if (!m_subjobs.removeOne(job))
        return false;
    job->disconnect(this);
    return true;
}

bool CompositeJob::hasSubjobs() const
{
    return !m_subjobs.isEmpty();
}

const QList<Job *> &CompositeJob::subjobs() const
{
    return m_subjobs;
}

void CompositeJob::killSubjobs()
{
    // Let go first, so that what a kill emits finds no way back in here.
    const QList<Job *> jobs = std::exchange(m_subjobs, {});
    for (Job *job : jobs)
        job->disconnect(this);
    for (Job *job : jobs) {
        job->kill();
        job->deleteLater();
    }
}

void CompositeJob::subjobFinished(Job *job)
{
    removeSubjob(job);
    // It is still emitting the result that led here.
    job->deleteLater();
}

void CompositeJob::doKill()
{
    killSubjobs();
}

void CompositeJob::subjobResult(Job *job)
{
    if (m_subjobs.contains(job))
        subjobFinished(job);
}
