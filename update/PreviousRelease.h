#pragma once

#include "update/JournalRecords.h"
#include "update/UpdateJournal.h"
#include "update/VersionRecorder.h"

#include <QString>

class BusyFilePatience;

// The way back to the release that an update replaced: the staging folder of
// a finished commit, kept with its journal and the originals aside
// (UpdateTransaction::keepForProbation()) until the new release has passed
// its probation (Probation), or put back when it has failed it. The disk
// holds at most one: no update runs while one waits (UpdateRecovery).
//
// Putting back is the commit's undo, with the same safety: the failed
// version is held back (HeldBackVersion) and "putting back" appended to the
// journal, both on the disk, before the first file moves; a start after a
// crash in the middle goes on from the journal (UpdateRecovery). Only then
// is the previous version recorded, and only then does the staging folder
// go, its journal first, and its record last.
class PreviousRelease
{
public:
    // A release whose probation was begun this often and never decided (the
    // updater killed, the machine turned off while it watched) is put back
    // at the next start without another one.
    static constexpr int MaxProbations = 3;

    enum class PutBack {
        Done,    // the folder is the previous release, its version recorded
        Failed,  // something could not go back now; the next start goes on
    };

    // The way back in `appDir` that waits for a probation: a staging folder
    // that this user's run recorded, the user's alone, whose journal is the
    // one recorded, finished, with a previous version. Not valid when there
    // is none.
    static PreviousRelease find(const QString &appDir);

    bool isValid() const { return m_record.isValid(); }
    QString appDir() const { return m_record.appDir; }
    QString stagingDir() const;
    QString newVersion() const { return m_journal.newVersion; }
    QString previousVersion() const { return m_journal.previousVersion; }
    // The probations begun and not decided before this one.
    int probations() const { return m_record.probations; }
    const UpdateJournal &journal() const { return m_journal; }

    // Counts one more probation as begun, on the disk; false when that
    // could not be recorded.
    bool noteProbationBegun();
    // The new release has passed: the previous release's files go, with
    // the journal (first) and the record (last); true once all are gone.
    bool discard() const;

    // The steps of putting back, in this order, each on the disk before the
    // next; the first two may run on any thread.
    //
    // Holds the new version back and marks the journal of `stagingDir`
    // "putting back" (unless `journalMarked`); false when either failed, and
    // nothing has moved.
    static bool beginPuttingBack(const QString &appDir, const QString &stagingDir, const UpdateJournal &journal,
                                 bool journalMarked = false);
    // Moves the previous release's files back over the new one's,
    // whatever became of those since (UpdateJournal::rollBack()).
    static PutBack moveBack(const QString &appDir, const QString &stagingDir, const UpdateJournal &journal,
                            BusyFilePatience *patience);
    // Records the previous version through `recordVersion`, then removes
    // the staging folder and its record.
    static PutBack close(const QString &appDir, const QString &stagingDir, const UpdateJournal &journal,
                         const VersionRecorder &recordVersion);

private:
    JournalRecords::Record m_record;
    UpdateJournal m_journal;
};
