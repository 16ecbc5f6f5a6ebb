/*
 * Walks the staging folders inside the application folder and settles each from two sources: the
 * record JournalRecords holds for it and the journal in it. A folder must pass the checks of
 * record, permissions, readability and digest, in that order, before a journal step is carried
 * out. Then the journal's state decides between going on with putting back, rolling back and
 * recording the new version. A folder's record is dropped once nothing more is to be tried there,
 * and it stays, with its count of attempts, while a later start has work left.
 */
#include "update/UpdateRecovery.h"

#include "update/ApplicationFolder.h"
#include "fs/BusyFilePatience.h"
#include "fs/DurableFile.h"
#include "fs/FilePermissions.h"
#include "update/JournalRecords.h"
#include "update/PreviousRelease.h"
#include "update/ResumeStore.h"
#include "update/UpdateJournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

// A failed removal is only logged. The callers drop the record either way, since by then the
// folder holds nothing that the application folder needs back.
void removeLeftover(const QString &stagingDir, const char *why)
{
    // Through the folder itself, held, never through a link put in its place.
    if (UpdateJournal::discard(stagingDir))
        qDebug() << "recovered:: removed" << why << stagingDir;
    else
        qWarning() << "recovered:: could not remove" << why << stagingDir;
}

// One more attempt has not settled the folder: true while more may come.
bool tryAgainLater(JournalRecords::Record record, const QString &stagingDir)
{
    // The count is kept in the record, so it survives from one start to the next. With MaxAttempts
    // at 3, stored counts of 0 and 1 become 1 and 2 and are written back; a stored 2 becomes 3 and
    // ends the tries. A count that cannot be stored ends them too, as otherwise the tries would
    // never run out.
    ++record.attempts;
    if (record.attempts < UpdateRecovery::MaxAttempts && JournalRecords::put(record)) {
        qWarning() << "recovered:: not settled yet; the next start tries again::" << stagingDir;
        return true;
    }
    qWarning().nospace() << "recovered:: gave up after " << record.attempts
                         << " attempts; the staging folder stays for someone to look at:: " << stagingDir;
    // Without its record the folder is left alone by the next start, which keeps the originals in
    // it and no longer holds up updates.
    JournalRecords::forget(record.appDir, record.staging);
    return false;
}

} // namespace

bool UpdateRecovery::recover(const QString &appDir, const VersionRecorder &recordVersion)
{
    const QDir folder(appDir);
    // Hidden and system folders are listed only when asked for. Sorting by name gives the same
    // order at every start.
    const QFileInfoList candidates = folder.entryInfoList(
        {ApplicationFolder::StagingPrefix + QLatin1Char('*')},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    bool settled = true;
    for (const QFileInfo &candidate : candidates) {
        // The directory filter also lets through links that point to directories.
        if (candidate.isSymLink()) {
            qWarning() << "recovered:: left a link alone::" << candidate.filePath();
            continue;
        }
        // One unsettled folder does not end the loop: the others still get their turn, and the
        // result stays false.
        if (!recoverStaging(folder.absolutePath(), candidate.absoluteFilePath(), recordVersion))
            settled = false;
    }
    return settled;
}

// True means that nothing here holds up an update, also when the folder was left as it is. False
// means that journal and record stay for a later start.
bool UpdateRecovery::recoverStaging(const QString &appDir, const QString &stagingDir,
                                    const VersionRecorder &recordVersion)
{
    const QString name = QFileInfo(stagingDir).fileName();
    const JournalRecords::Record record = JournalRecords::find(appDir, name);
    if (!record.isValid()) {
        qInfo() << "recovered:: left alone, no update of this user's began there::" << stagingDir;
        return true;
    }
    const QString journalFile = stagingDir + QLatin1Char('/') + UpdateJournal::FileName;
    // Checked before the journal is read, so that nothing others could have written is parsed. A
    // journal that does not exist passes, because the Missing state below deals with it.
    if (!FilePermissions::isPrivate(stagingDir)
        || (DurableFile::exists(journalFile) && !FilePermissions::isPrivate(journalFile))) {
        qWarning() << "recovered:: left alone, another user owns it or others may write it::" << stagingDir;
        JournalRecords::forget(appDir, name);
        return true;
    }

    UpdateJournal journal;
    QString problem;
    const UpdateJournal::State state = UpdateJournal::read(stagingDir, &journal, &problem);
    switch (state) {
    case UpdateJournal::State::Missing:
        // A journal that was recorded has gone: its folder was being removed
        // once it was settled (the commit and its version, or a way back no
        // longer needed). Nothing in it is for a run to go on from.
        if (!record.digest.isEmpty()) {
            removeLeftover(stagingDir, "the rest of a settled update's staging folder:");
            JournalRecords::forget(appDir, name);
            return true;
        }
        // The record stays here, unlike in the other branches that return true: without it a later
        // start would not know the folder as this user's.
        if (ResumeStore::isFresh(stagingDir)) {
            qDebug() << "recovered:: kept for a run of the same release to go on from::" << stagingDir;
            return true;
        }
        removeLeftover(stagingDir, "the staging folder of a run that changed nothing:");
        JournalRecords::forget(appDir, name);
        return true;
    case UpdateJournal::State::Torn:
        removeLeftover(stagingDir, "the staging folder of a commit that had not begun:");
        JournalRecords::forget(appDir, name);
        return true;
    case UpdateJournal::State::Damaged:
        // Never written that way by a commit; the originals may be in it, so
        // it stays as it is for someone to look at.
        qWarning().nospace() << "recovered:: journal cannot be read (" << qPrintable(problem)
                             << "), left untouched:: " << stagingDir;
        JournalRecords::forget(appDir, name);
        return true;
    case UpdateJournal::State::Unfinished:
    case UpdateJournal::State::Finished:
    case UpdateJournal::State::PuttingBack:
        break;
    }
    if (record.digest.isEmpty()) {
        // The commit records its journal before the first change: without
        // that record it changed nothing, whatever the journal says, and
        // the journal is not acted on. The folder holds only what the run
        // downloaded.
        removeLeftover(stagingDir, "the staging folder of a commit that had not begun:");
        JournalRecords::forget(appDir, name);
        return true;
    }
    // Compared before any branch below uses the journal, so that no path or version from another
    // journal is acted on.
    if (journal.digest != record.digest) {
        qWarning() << "recovered:: left alone, the journal is not the one this user's update wrote::"
                   << stagingDir;
        JournalRecords::forget(appDir, name);
        return true;
    }

    if (state == UpdateJournal::State::PuttingBack) {
        qWarning() << "recovered:: putting back" << journal.previousVersion << "after" << journal.newVersion
                   << "failed its probation was interrupted; going on::" << appDir;
        BusyFilePatience patience;
        // The order matters: each call runs only when the one before it succeeded. Any failure
        // counts as one attempt, and tryAgainLater() is negated because true there means that
        // updates must wait.
        if (!PreviousRelease::beginPuttingBack(appDir, stagingDir, journal, true)
            || PreviousRelease::moveBack(appDir, stagingDir, journal, &patience) != PreviousRelease::PutBack::Done
            || PreviousRelease::close(appDir, stagingDir, journal, recordVersion) != PreviousRelease::PutBack::Done)
            return !tryAgainLater(record, stagingDir);
        qDebug() << "recovered:: the folder is the previous release" << journal.previousVersion
                 << "again; its version recorded";
        return true;
    }
    if (state == UpdateJournal::State::Unfinished) {
        qWarning() << "recovered:: the update to" << journal.newVersion
                   << "was interrupted while its files took their places; putting back::" << appDir;
        BusyFilePatience patience;
        // The last argument, overChanges, keeps its default of false, so a file changed since the
        // commit gives Stale instead of being overwritten. Done leaves the switch and goes on to
        // the removal at the end.
        switch (journal.rollBack(appDir, stagingDir, &patience)) {
        case UpdateJournal::RollBack::Done:
            qDebug() << "recovered:: the folder is as it was before the update to" << journal.newVersion;
            break;
        case UpdateJournal::RollBack::Stale:
            qWarning() << "recovered:: files changed since the update to" << journal.newVersion
                       << "began; they stay, and the originals that could not go back stay in::" << stagingDir;
            // Another try would end the same way, so the record goes; the staging folder is not
            // discarded because originals are still in it.
            JournalRecords::forget(appDir, name);
            return true;
        case UpdateJournal::RollBack::Failed:
            qWarning() << "recovered:: could not put everything back; journal and originals kept in::"
                       << stagingDir;
            return !tryAgainLater(record, stagingDir);
        }
    } else if (!journal.previousVersion.isEmpty()) {
        // The way back stays until the new release has passed its
        // probation, which Kolu's start at the end of this run decides.
        if (!recordVersion(journal.newVersion)) {
            qWarning() << "recovered:: could not record version" << journal.newVersion
                       << "; journal kept in::" << stagingDir;
            return !tryAgainLater(record, stagingDir);
        }
        qInfo() << "recovered:: the update to" << journal.newVersion
                << "had finished; version recorded, its probation not decided yet; it is decided when Kolu starts::"
                << stagingDir;
        // No attempt is counted here, so waiting for the probation never uses up the tries. A
        // start that finds the journal still in this state records the version again.
        return false;
    } else if (journal.newVersion.isEmpty()) {
        qDebug() << "recovered:: a finished update without a version";
    } else if (!recordVersion(journal.newVersion)) {
        // The journal is the place the version is read from, so it has to outlast a failed
        // recording.
        qWarning() << "recovered:: could not record version" << journal.newVersion
                   << "; journal kept in::" << stagingDir;
        return !tryAgainLater(record, stagingDir);
    } else {
        qDebug() << "recovered:: the update to" << journal.newVersion << "had finished; version recorded";
    }
    // The journal goes before the record. If the program dies between the two, the next start
    // finds a recorded digest without a journal and clears the rest; the other way round, the
    // folder would be taken for a stranger's and stay.
    if (!UpdateJournal::discard(stagingDir)) {
        qWarning() << "recovered:: could not remove the journal in::" << stagingDir;
        return !tryAgainLater(record, stagingDir);
    }
    JournalRecords::forget(appDir, name);
    return true;
}
