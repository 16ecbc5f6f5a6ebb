#pragma once

#include "update/VersionRecorder.h"

#include <QString>

// Finishes, at the next start, what an update run of this user left behind
// when it died: the staging folders (ApplicationFolder::StagingPrefix)
// directly inside the application folder that JournalRecords says this
// user's runs made.
//
// - A staging folder that is not recorded, that belongs to another user or
//   that others may write, and a journal that is not the one recorded, are
//   left alone and logged: somebody else put them there. They never block
//   an update, and are never deleted.
// - A journal of a commit that did not finish: the folder is put back as it
//   was before that run (new files and created folders removed, the
//   originals moved back), then the staging folder goes. When a file that
//   the commit put in place has changed since (reinstalled by hand, say),
//   it stays as it is, and so do the originals in the staging folder; the
//   record is forgotten, so that the next update runs.
// - A journal of a finished commit: the files are the new release, so its
//   version is recorded through `recordVersion`, then the staging folder goes.
//   With a previous version in the journal, the staging folder stays as the
//   way back (PreviousRelease) and recover() returns false: the new
//   release's probation, interrupted or never begun, is decided when Kolu
//   starts at the end of this start (Probation), and no update runs first.
// - A journal of a probation that failed while the previous release was
//   being put back: putting back goes on, then the previous version is
//   recorded and the staging folder goes.
// - No journal, or one cut short while being written: the run had not
//   changed the folder yet; the staging folder goes. The same when a journal
//   was recorded and is gone (the folder was being removed once settled),
//   and when the journal was never recorded (the commit records it before
//   its first change), which is then not acted on.
// - A journal that is complete but cannot be read or trusted: nothing is
//   touched (the originals may be in it); the log names the folder.
//
// When putting back or recording fails, the journal and the originals stay
// and the next start tries again, MaxAttempts times in all; then the
// record is forgotten and the folder left for someone to look at. Every
// action is logged ("recovered::").
class UpdateRecovery
{
public:
    static constexpr int MaxAttempts = 3;

    // False when a journal is left that a later start must still act on:
    // no update should run over the folder before that is settled.
    static bool recover(const QString &appDir, const VersionRecorder &recordVersion);

private:
    static bool recoverStaging(const QString &appDir, const QString &stagingDir,
                               const VersionRecorder &recordVersion);
};
