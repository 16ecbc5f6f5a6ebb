#pragma once

#include "update/ApplicationFolder.h"
#include "fs/BusyFilePatience.h"
#include "update/StagingFolder.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class UpdateJournal;

// The changes that one update run makes to the application folder, applied
// all at once or not at all, also across a crash or a power cut.
//
// While the run goes on, nothing in the folder itself is touched: new files
// wait in a hidden staging folder inside the application folder (so that
// moving them into place is a rename on the same file system), and removals
// are only noted. commit() then syncs the staged files, writes a journal of
// what it is about to do into the staging folder (see UpdateJournal) and
// carries the steps out in the order they were added, moving every file that
// is replaced or removed aside into the staging folder first and syncing
// every folder it changes. If any step fails, everything done so far is
// undone; if the program dies instead, UpdateRecovery finishes the job at the
// next start.
//
// After a successful commit() the caller records the new version and then
// calls finish(), which removes the staging folder with the journal and the
// kept-aside originals. A committed transaction destroyed without finish()
// keeps its staging folder, so that the next start records the version. In
// every other case the destructor removes the staging folder, and an object
// destroyed without a commit leaves the folder exactly as it found it.
class UpdateTransaction
{
public:
    explicit UpdateTransaction(const QString &appDir);
    ~UpdateTransaction();

    // False when the staging folder could not be created.
    bool isValid() const;
    const ApplicationFolder &folder() const { return m_folder; }
    QString appDir() const { return m_folder.path(); }
    // The staging folder, held from its creation to its removal: every
    // file of it is reached through this (see StagingFolder). Null when it
    // could not be created.
    std::shared_ptr<const StagingFolder> staging() const { return m_staging; }
    QString stagingDir() const;
    // The staging folder's name in the application folder.
    QString stagingName() const;

    // A fresh file name inside the staging folder for the new content of
    // `relativePath`; nothing is created.
    QString newStagedName(const QString &relativePath);
    // The same as a path, for messages and for replace().
    QString newStagedPath(const QString &relativePath);

    // Adds a step for a path inside the folder (ApplicationFolder::
    // insidePath()); returns its index. A staged file must lie in the staging
    // folder (see newStagedPath()). A replaced file keeps the permissions of
    // the file it replaces (the run bit among them); a new file gets those
    // of a newly created one. `synced`: the staged file is on the disk
    // already with those permissions (StagingFolder::prepareSync() with the
    // target as model, and StagingFolder::syncFile() where that leaves the
    // sync for later), so that the commit only changes and syncs them if
    // they have changed since; every other staged file it puts on the disk
    // side by side (StagingFolder::readyForCommit()).
    int replace(const QString &relativePath, const QString &stagedPath, bool synced = false);
    int remove(const QString &relativePath);
    int stepCount() const;

    // The version that the files of this run make up; the journal carries it
    // so that a start after a crash can record it.
    void setNewVersion(const QString &version);

    // Called during commit() each time the application folder is one change
    // further: with 0 once the journal is on the disk, then with 1, 2, ...
    // after every file moved aside, folder created, file removed or put in
    // place. A hook for tests that stop the program at each point.
    void setProgressHook(std::function<void(int changes)> hook);

    // Carries out every step. On failure the folder is put back and
    // failedStep() names the step that could not be carried out (stepCount()
    // when the journal could not be written).
    bool commit();
    int failedStep() const;
    // The patience with busy files (see BusyFilePatience) of commit() and of
    // its undo: a flag that ends every wait of the commit's steps at once,
    // from any thread (the undo that follows still waits as long as the
    // patience allows), and a call on the committing thread each time a wait
    // for a file begins.
    void setStopFlag(const std::atomic_bool *stop) { m_patience.setStopFlag(stop); }
    void setWaitNotice(std::function<void(const QString &path)> notice) { m_patience.setWaitNotice(std::move(notice)); }
    // The file that was still in use when the commit gave up waiting for
    // it; empty when the commit did not fail so.
    QString busyPath() const { return m_patience.busyPath(); }
    bool isCommitted() const;

    // Leaves the staging folder of a transaction that is not committed as it
    // is when the object goes, recorded as this user's, for a later run of
    // the same release to go on from (see ResumeStore).
    void keepForLater() { m_keepStaging = true; }

    // Closes a committed transaction once its version is recorded: removes
    // the staging folder. False when something of it is left (the next start
    // removes it), or when the folder under its name is no longer the one
    // the run made (which is left alone, and forgotten).
    bool finish();

private:
    enum class Kind { Replace, Remove };
    struct Step
    {
        Kind kind;
        QString relativePath;
        QString stagedPath;
        bool synced = false;     // the staged file is on the disk with its permissions (replace())
        bool firstTouch = true;  // no earlier step has the same target
    };

    int plan(UpdateJournal *journal, QStringList *toSync);
    bool carryOut(int index);
    bool makeParentOf(const QString &target);
    // The folders on the way to `target` that are not there, outermost
    // first (see ApplicationFolder::missingFoldersOf()); a folder found or
    // made once is not looked at again. `missingKeys`: the folders (their
    // ApplicationFolder::fileKey()) known to be missing.
    QStringList missingFoldersOf(const QString &target, const QSet<QString> *missingKeys = nullptr);
    // A name in the staging folder, relative to the application folder.
    QString stagedRelative(const QString &name) const;
    bool changed(bool done);
    void undo();
    // Removes the staging folder, its journal first. Its record goes with
    // it, and also when the folder under its name is no longer the one made
    // (left alone: nothing of this run's is there for a recovery).
    StagingFolder::Removal removeStaging();

    ApplicationFolder m_folder;
    std::shared_ptr<StagingFolder> m_staging;
    std::unique_ptr<UpdateJournal> m_journal;  // once the commit has begun
    QList<Step> m_steps;
    QString m_newVersion;
    std::function<void(int)> m_progressHook;
    QSet<QString> m_knownFolders;  // folders on the way to steps' targets that are there
    QSet<QString> m_unsynced;  // folders the commit changed (relative), synced before it counts as finished
    BusyFilePatience m_patience;  // with busy files, for the whole commit and its undo
    int m_changes = 0;
    int m_nextStaged = 0;
    int m_failedStep = -1;
    bool m_committed = false;
    bool m_finished = false;
    bool m_keepStaging = false;  // originals that could not go back wait in it
    bool m_recordFailed = false; // the staging folder could not be recorded as this user's
};
