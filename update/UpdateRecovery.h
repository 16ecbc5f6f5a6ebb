#pragma once

#include "update/VersionRecorder.h"

#include <QString>

// Finishes, at the next start, what an update run left behind when it died:
// the staging folders (ApplicationFolder::StagingPrefix) directly inside the
// application folder.
//
// - A journal of a commit that did not finish: the folder is put back as it
//   was before that run (new files and created folders removed, the
//   originals moved back), then the staging folder goes.
// - A journal of a finished commit: the files are the new release, so its
//   version is recorded through `recordVersion`, then the staging folder goes.
// - No journal, or one cut short while being written: the run had not
//   changed the folder yet; the staging folder goes.
// - A journal that is complete but cannot be read or trusted: nothing is
//   touched (the originals may be in it); the log names the folder.
//
// When putting back or recording fails, the journal and the originals stay
// and the next start tries again. Every action is logged ("recovered::").
class UpdateRecovery
{
public:
    // False when a journal is left that a later start must still act on:
    // no update should run over the folder before that is settled.
    static bool recover(const QString &appDir, const VersionRecorder &recordVersion);

private:
    static bool recoverStaging(const QString &appDir, const QString &stagingDir,
                               const VersionRecorder &recordVersion);
};
