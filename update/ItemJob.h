#pragma once

#include "core/CompositeJob.h"
#include "update/FailureCause.h"
#include "update/ReleasePlan.h"
#include "update/ResumeStore.h"

#include <QString>

#include <memory>

class DownloadControl;
class DownloadPool;
class PatchQueue;
class QThreadPool;
class StagingFolder;
class UpdateTransaction;

// The whole work of one file of a release plan (a Fetch or Patch step):
// fetches the file, or its patch and applies that (a patch that fails in any
// way only means the whole file after all), then checks the new file
// against its digest and puts it on the disk (StagedFileCheck), staged for
// the commit (where readying it only starts its write-back, StagedFileSync
// then waits for it). Fails (ItemFailed) with the reason; logs why.
class ItemJob : public CompositeJob
{
    Q_OBJECT

public:
    enum { ItemFailed = UserDefinedError };
    // A file at least this large is hashed as it arrives (DownloadRequest::
    // digestPool), not read again after its download.
    static constexpr qint64 DigestOnArrivalBytes = 64 * 1024 * 1024;

    // What the jobs of one run share; all of it must outlive the job.
    struct Resources
    {
        UpdateTransaction *transaction = nullptr;  // stages the files
        DownloadPool *pool = nullptr;              // carries the transfers
        QThreadPool *checks = nullptr;             // hashes and readies the new files
        // Writes checked files through to the disk (StagedFileSync), where
        // readying them leaves that to later; without it the commit does.
        QThreadPool *syncs = nullptr;
        PatchQueue *patches = nullptr;             // applies the patches
        bool signatureRequired = false;            // the digests come from a signed index
    };

    ItemJob(const ReleasePlan::Step &step, const Resources &resources, QObject *parent = nullptr);

    // What an interrupted run of the same release left of the file, moved
    // into this run's staging folder under `resume.staged`: a checked file
    // is only checked again, a partial one continues. Set before start().
    void setResume(const ResumeStore::File &resume) { m_resume = resume; }
    // The staged name reserved for the file, which may have been made
    // ahead of the job (StagedFilesAhead): for a whole file that is not
    // resumed (opensAhead()). Set before start().
    void setStagedName(const QString &stagedName) { m_stagedName = stagedName; }
    // Whether the step's file can be made ahead of its job: fetched whole,
    // and written anew (StagedDownload opens it as Access::Rewrite).
    static bool opensAhead(const ReleasePlan::Step &step);

    void start() override;

    // What a later run needs to resume the file; `staged` empty while nothing is staged.
    ResumeStore::File resumeState() const;
    // The size of the file: the plan's, else the one the server told (the
    // first answer of its download, or of an earlier run's); -1 while unknown.
    qint64 fileSize() const;

    // Where the new file waits, and whether it is on the disk with its
    // permissions (see UpdateTransaction::replace()); known once the job has
    // ended without an error.
    QString stagedPath() const { return m_stagedPath; }
    bool synced() const { return m_synced; }
    // Why the job failed: NotArrived, Mismatch or Disk; None without a failure.
    FailureCause failureCause() const { return m_cause; }

    // Whether a file or a patch is travelling for it now.
    bool isTransferring() const { return m_download != nullptr; }
    // The bytes that the transfers that have ended brought, and those of the
    // transfer under way with the size of its file (0 while unknown).
    qint64 bytesTransferred() const { return m_transferred; }
    qint64 bytesReceived() const;
    qint64 transferSize() const;

signals:
    // Its transfer has ended and the job goes on with other work (a check,
    // a patch): a transfer's place is free for another file.
    void transferEnded();
    // What resumeState() tells has changed.
    void resumeStateChanged();

protected:
    void doKill() override;
    void subjobFinished(Job *job) override;

private:
    void fetchWhole();
    void wholeFetched();
    void fetchPatch();
    void patchFetched();
    void patchApplied();
    void fetchWholeInstead(const QString &reason);
    void check();
    void checked();
    void writtenThrough();
    void fail(const QString &reason, FailureCause cause);
    // The sub-job that has just ended, for the step its result() goes to.
    Job *takeEnded();
    // Starts a sub-job (the only one under way) whose result() goes to `next`.
    void run(Job *job, void (ItemJob::*next)());

    ReleasePlan::Step m_step;
    Resources m_resources;
    std::shared_ptr<const StagingFolder> m_staging;  // the transaction's
    ResumeStore::File m_resume;
    bool m_resumed = false;  // began from what an earlier run left; cleared once fetched whole again
    QString m_stagedName;    // in the staging folder
    QString m_stagedPath;    // the same as a path, for messages and the commit
    QString m_patchName;
    void (ItemJob::*m_next)() = nullptr;  // where the result of the sub-job under way goes
    Job *m_ended = nullptr;             // the sub-job that has just ended, deleted later
    DownloadControl *m_download = nullptr;  // the transfer under way
    qint64 m_transferred = 0;
    qint64 m_servedSize = -1;  // the file's size as a download that has ended, or an earlier run, found it
    bool m_synced = false;
    QString m_arrivalDigest;  // of the whole file just fetched, worked out as it arrived
    bool m_checked = false;  // the whole file is there and matches its digest
    FailureCause m_cause = FailureCause::None;
};
