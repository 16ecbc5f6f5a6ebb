#pragma once

#include "update/ApplicationFolder.h"
#include "update/FailureCause.h"
#include "core/CompositeJob.h"
#include "update/Manifest.h"
#include "update/PatchQueue.h"
#include "update/ReleaseIndex.h"
#include "update/ReleasePlan.h"
#include "update/ReleaseTrust.h"
#include "update/RunResume.h"
#include "update/TransferRate.h"
#include "update/VersionRecorder.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QThreadPool>

#include <memory>

class CommitJob;
class DownloadControl;
class DownloadPool;
class ItemJob;
class ItemScheduler;
class StagedFilesAhead;
class LocalDigests;
class QTimer;
class ReleaseIndexFetch;
class UpdateTransaction;

// One update run: carries a manifest out in the application folder.
//
// The run goes through its phases: it downloads the manifest's test file and
// checks it; then the release's index of digests (see ReleaseIndex), which
// must carry a good signature when the run has a release key; meanwhile it
// hashes the local files (LocalDigests). From these it makes the release's
// plan (ReleasePlan), which says for every item what is done; it carries the
// plan's files out at once over one pool of connections, an ItemJob each,
// while it reports the items strictly in list order (itemStarted(),
// itemPercent(), itemFinished()), as if it took them one after the other.
// New files wait in the staging folder of an UpdateTransaction and take
// their places together once every item has succeeded (a CommitJob, on a
// thread of its own: waitingForKolu() and waitingForBusyFile() tell when it
// waits); only then is the new version recorded. The replaced and deleted
// files stay kept aside after that, with the journal, until the new release
// has passed its probation (Probation), when there is a previous release. A failed item, a failed
// commit or kill() (also in the middle of the commit's waits) leaves the
// folder as it was. result() is emitted exactly once.
class UpdateRun : public CompositeJob
{
    Q_OBJECT

public:
    enum Error {
        NoError = Job::NoError,
        Aborted = Job::KilledError,
        ServerTestFailed = Job::UserDefinedError,  // the test file says the download server is unusable
        UntrustedRelease,  // no good signed index, or the test file does not match it
        StagingFailed,     // no staging folder could be made in the application folder
        ItemFailed,        // a file did not arrive whole, or a path is unusable
        CommitFailed,      // the files could not take their places
    };
    enum class Phase { Idle, TestingServer, Running, Committing, Finished };

    // The test file is small; a longer one is refused as it arrives.
    static constexpr qint64 MaxTestFileBytes = 1024 * 1024;
    static constexpr int ProgressIntervalMs = 250;

    UpdateRun(const Manifest &manifest, const QString &appDir, QObject *parent = nullptr);
    // Stops a run that has not ended as kill() does (without a result).
    ~UpdateRun() override;

    // Called with the new version once the files are in place.
    void setVersionRecorder(VersionRecorder recorder);
    // The cap of the connections to the download server.
    void setMaxConnections(int count);
    // The public keys that releases must be signed with (the base64 line of
    // minisign's .pub file; several separated by ";"). With a key, the
    // release's signed description alone decides what the run does (see
    // ReleasePlan), and a release not newer than the installed version is
    // refused (ReleaseTrust); without one a description or index, if the
    // manifest names one, still checks the digests and sizes.
    void setReleaseKey(const QByteArray &publicKeys) { m_trust.setReleaseKey(publicKeys); }
    bool requiresSignature() const { return m_trust.requiresSignature(); }
    // The version installed now, which a signed release must be newer than
    // (see ReleaseVersion); empty: none is known.
    // It is also the previous release that the commit keeps aside, to be put
    // back should the new one fail its probation (see Probation); with none,
    // a first install, nothing is kept.
    void setInstalledVersion(const QString &version)
    {
        m_trust.setInstalledVersion(version);
        m_previousVersion = version;
    }
    // The newest version this updater has installed here before
    // (VersionFloor), which a signed release must be newer than too,
    // whatever the installed version says; empty: none is known.
    void setVersionFloor(const QString &version) { m_trust.setVersionFloor(version); }

    // Starts the run once control returns to the event loop.
    void start() override;

    Phase phase() const { return m_phase; }
    // Job::error() as the run's own code.
    Error runError() const { return Error(error()); }
    const Manifest &manifest() const { return m_manifest; }
    // The manifest's items until the plan is made, then the plan's (planned()).
    const QList<Manifest::Item> &items() const { return m_items; }
    // How a run that has ended failed, for the user: the cause, the item to
    // blame (an index into items(); -1 when no item is), and the path to
    // name: that item's, or the file that stayed busy; empty when none.
    FailureCause failureCause() const { return m_cause; }
    int failedItem() const { return m_failedItem; }
    QString failedPath() const { return m_failedPath; }

signals:
    // The test file passed: the items follow.
    void serverTested();
    // The plan is made: items() are the items that follow, `itemCount` of them.
    void planned(int itemCount);
    void itemStarted(int index);
    void itemPercent(int index, int percent);
    void itemFinished(int index, bool ok);
    // The item whose file could not take its place when the run was committed.
    void commitFailed(int index);
    // The commit waits for Kolu to exit (Windows).
    void waitingForKolu();
    // The commit waits for `path` (relative to the application folder), in use.
    void waitingForBusyFile(const QString &path);
    // Bytes of all files so far, of the files whose size is known, and the
    // recent speed in bytes per second.
    void transferProgress(qint64 received, qint64 total, qint64 bytesPerSecond);

protected:
    void doKill() override;
    // The index's fetch, the local digests, the items' jobs and the commit.
    void subjobFinished(Job *job) override;

private:
    enum class State {
        Waiting,
        Running,  // its ItemJob is under way
        Done,
        Failed,
        Stopped,
    };
    struct ItemState
    {
        State state = State::Waiting;
        ItemJob *job = nullptr;
        QString staged;  // where the new content waits
        bool synced = false;  // the staged file is on the disk with its permissions (ItemJob::synced())
        bool startReported = false;
    };

    void begin();
    void testFileFetched();
    void fetchIndex();
    void indexFetched();
    void refuseRelease(const QString &reason);
    void releaseTrusted();
    // Hashes the local files that the index adds to those hashed already.
    void hashTheRest();
    void carryOutPlan();
    // Keeps what has arrived so far in the staging folder (RunResume::save()).
    int saveResume(bool now);
    // The job of an item whose turn has come (ItemScheduler).
    ItemJob *makeItemJob(int index);
    void itemEnded(int index);
    void noteFailure(int index, const QString &reason, FailureCause cause);
    void advanceCursor();
    // Puts the plan's steps into the transaction and starts the commit.
    void startCommit();
    void commitEnded();
    // The files are in place: records the version and ends the run.
    void recordAndFinish();
    void reportProgress();
    void stopItem(int index);
    // Stops every job, so that none touches the staging folder any more.
    void stopWork();
    void finish(Error error, const QString &text);

    Manifest m_manifest;
    QList<Manifest::Item> m_items;
    ApplicationFolder m_folder;
    ReleaseTrust m_trust;
    VersionRecorder m_recordVersion;
    QString m_previousVersion;
    DownloadPool *m_pool = nullptr;
    QThreadPool m_checks;  // hashes and readies files off the thread that reads the sockets
    QThreadPool m_syncs;   // writes checked files through to the disk (StagedFileSync)
    PatchQueue m_patches;
    QThreadPool m_commits;  // the commit, which may wait for Kolu and for busy files
    std::unique_ptr<UpdateTransaction> m_transaction;
    QTimer *m_progressTimer = nullptr;
    ItemScheduler *m_scheduler = nullptr;
    std::unique_ptr<StagedFilesAhead> m_filesAhead;  // the items' staged files, made ahead of their jobs
    TransferRate m_rate;

    // The first phase: the test file, the index and the local digests.
    LocalDigests *m_localDigests = nullptr;  // of the files hashed so far
    bool m_awaitingDigests = false;          // hashTheRest() goes on once they are in
    QStringList m_hashed;                    // the files it hashes
    QHash<QString, QString> m_digests;      // of the local files hashed and done
    DownloadControl *m_testDownload = nullptr;
    ReleaseIndexFetch *m_indexFetch = nullptr;
    QString m_testTarget;
    QString m_testStaged;
    bool m_testArrived = false;
    ReleaseIndex m_index;  // valid once fetched and checked

    // The second: the plan's items.
    ReleasePlan m_plan;
    RunResume m_resume;
    QList<ItemState> m_states;
    QHash<const Job *, int> m_itemOfJob;  // the items' jobs under way -> their items
    CommitJob *m_commit = nullptr;
    QHash<int, int> m_itemOfStep;  // the transaction's step -> its item
    QString m_errorString;
    qint64 m_finishedBytes = 0;
    int m_cursor = 0;          // the first item not yet reported as finished
    int m_firstFailure = -1;   // the first item known to have failed
    int m_lastPercent = -1;
    Phase m_phase = Phase::Idle;
    FailureCause m_cause = FailureCause::None;
    int m_failedItem = -1;
    QString m_failedPath;
};
