#pragma once

#include "core/Job.h"

#include <QList>

// A job made of other jobs (after KDE's KCompositeJob): it takes them as
// sub-jobs with addSubjob(), hears each one's result() in subjobFinished()
// and, killed, kills them before it ends itself.
//
// Sub-jobs are deleted with deleteLater(), never at once: a sub-job's result
// reaches subjobFinished() while the sub-job is still emitting it. For the
// same reason a composite that ends from subjobFinished() must itself be
// deleted later, not at once, by whoever hears its result.
class CompositeJob : public Job
{
    Q_OBJECT

public:
    explicit CompositeJob(QObject *parent = nullptr);
    // Lets go of the sub-jobs still held, without a call to subjobFinished();
    // those it is the parent of go with it (their destructors stop them).
    ~CompositeJob() override;

protected:
    // Takes `job` as a sub-job: its result() reaches subjobFinished(). False
    // when null or already one. The composite becomes the job's parent
    // unless it has one.
    virtual bool addSubjob(Job *job);
    // Lets go of a sub-job without stopping it; false when it is not one.
    // Its parent stays as it is.
    virtual bool removeSubjob(Job *job);
    bool hasSubjobs() const;
    const QList<Job *> &subjobs() const;
    // Kills every sub-job (none of their results reaches subjobFinished()),
    // lets go of them and deletes them later.
    void killSubjobs();
    // A sub-job has ended: the default lets go of it (removeSubjob) and
    // deletes it later.
    virtual void subjobFinished(Job *job);
    // The default kills every sub-job.
    void doKill() override;

private:
    void subjobResult(Job *job);

    QList<Job *> m_subjobs;
};
