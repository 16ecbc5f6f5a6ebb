#pragma once

#include "update/StagingFolder.h"

#include <QList>
#include <QString>
#include <QStringList>

class BusyFilePatience;

// What a commit is about to do to the application folder, written into the
// staging folder and synced before the first change, so that the next start
// can tell how far a run got that died in the middle and put the folder back.
//
// The file ("journal" in the staging folder) is text:
//
//     kolu-update-journal 1
//     { ...JSON: newVersion, previousVersion, createdFolders, steps [{target, keptAside, staged}] ... }
//     sha256 <hex digest of every byte above this line>
//     finished
//     putting back
//
// The digest line is written last: a journal without a complete one was cut
// short while being written, before the commit changed anything. The
// "finished" line is appended once every step is done and on the disk. The
// originals stay kept aside after that while the new release is on
// probation (see Probation); "putting back" is appended, and synced, before
// the first of them goes back when it has failed it.
class UpdateJournal
{
public:
    static const QString FileName;
    static constexpr int Format = 1;
    // A longer journal is not read (it lives in a folder others can write
    // to): far more than any release's lines.
    static constexpr qint64 MaxBytes = 64 * 1024 * 1024;

    enum class State {
        Missing,     // no journal: the run never began to change the folder
        Torn,        // cut short while being written: nothing was changed either
        Damaged,     // complete, but it cannot be trusted or read
        Unfinished,  // the commit began and did not end
        Finished,    // every step was done
        PuttingBack, // finished, then failed its probation: the originals go back
    };

    enum class RollBack {
        Done,    // the folder is as it was before the commit
        Failed,  // something could not go back now; it can be tried again
        Stale,   // a file the commit put in place has changed since (somebody
                 // installed by hand, say): it stays, and so does the original
                 // in the staging folder; trying again will not help
    };

    struct Step
    {
        QString target;     // relative to the application folder
        QString keptAside;  // name in the staging folder of the original; empty when none is moved
        QString staged;     // the new content (name in the staging folder); empty for a removal
        // What the new content is (FolderBeneath::identityBeneath() of the staged
        // file): a file at the target that is not it was not put there by
        // the commit. Empty for a removal, and in journals that do not say.
        QString placed;
    };

    QString newVersion;
    // The version installed before the commit; empty when none was (a first
    // install), which leaves nothing to put back.
    QString previousVersion;
    QStringList createdFolders;  // relative; folders the commit may create, parents first
    QList<Step> steps;
    // The digest of the journal as written (the "sha256" line); set by
    // write() and read().
    QString digest;

    // The journal's text as write() puts it on the disk (without the
    // "finished" line); `bodyDigest` gets the digest of its "sha256" line.
    QByteArray text(QByteArray *bodyDigest = nullptr) const;
    // Writes the journal into the staging folder and syncs it and the folder.
    bool write(const StagingFolder &staging);
    // The same into the staging folder `stagingDir` (StagingFolder::open()).
    bool write(const QString &stagingDir);
    // Appends the "finished" line and syncs it.
    static bool markFinished(const StagingFolder &staging);
    // Appends the "putting back" line to a finished journal and syncs it.
    static bool markPuttingBack(const StagingFolder &staging);
    // Reads the journal of `stagingDir` into `journal` (when it is Unfinished
    // or Finished); `problem` says what is wrong with a Damaged one.
    static State read(const QString &stagingDir, UpdateJournal *journal, QString *problem = nullptr);
    // What read() makes of a journal's text: Torn, Damaged, Unfinished or Finished.
    static State parse(const QByteArray &content, UpdateJournal *journal, QString *problem = nullptr);
    // Removes the journal and then the rest of the staging folder, as
    // StagingFolder::remove() does (never through a link), and says how
    // that went; Failed when the journal could not be removed.
    static StagingFolder::Removal discard(StagingFolder *staging);
    // The same of the staging folder `stagingDir` (StagingFolder::open());
    // true once it is removed.
    static bool discard(const QString &stagingDir);

    // Puts the application folder back as it was before the commit, from
    // wherever the commit stopped: new files removed, created folders
    // removed, kept-aside originals moved back, every path reached without
    // passing through a link (FolderBeneath's operations). Can
    // be run again after a failure or a crash of its own. The originals that
    // could not go back stay in the staging folder. Busy files are waited
    // for as `patience` allows.
    //
    // `overChanges`: the previous release goes back whatever became of the
    // new one's files since they were put in place (a release that failed its
    // probation may have changed them as it ran), never Stale.
    RollBack rollBack(const QString &appDir, const QString &stagingDir,
                      BusyFilePatience *patience = nullptr, bool overChanges = false) const;
};
