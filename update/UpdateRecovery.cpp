#include "update/UpdateRecovery.h"

#include "update/ApplicationFolder.h"
#include "update/UpdateJournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

void removeLeftover(const QString &stagingDir, const char *why)
{
    if (QDir(stagingDir).removeRecursively())
        qDebug() << "recovered:: removed" << why << stagingDir;
    else
        qWarning() << "recovered:: could not remove" << why << stagingDir;
}

} // namespace

bool UpdateRecovery::recover(const QString &appDir, const VersionRecorder &recordVersion)
{
    const QDir folder(appDir);
    const QFileInfoList candidates = folder.entryInfoList(
        {ApplicationFolder::StagingPrefix + QLatin1Char('*')},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    bool settled = true;
    for (const QFileInfo &candidate : candidates) {
        if (candidate.isSymLink()) {
            qWarning() << "recovered:: left a link alone::" << candidate.filePath();
            continue;
        }
        if (!recoverStaging(folder.absolutePath(), candidate.absoluteFilePath(), recordVersion))
            settled = false;
    }
    return settled;
}

bool UpdateRecovery::recoverStaging(const QString &appDir, const QString &stagingDir,
                                    const VersionRecorder &recordVersion)
{
    UpdateJournal journal;
    QString problem;
    switch (UpdateJournal::read(stagingDir, &journal, &problem)) {
    case UpdateJournal::State::Missing:
        removeLeftover(stagingDir, "the staging folder of a run that changed nothing:");
        return true;
    case UpdateJournal::State::Torn:
        removeLeftover(stagingDir, "the staging folder of a commit that had not begun:");
        return true;
    case UpdateJournal::State::Damaged:
        // Never written that way by a commit; the originals may be in it, so
        // it stays as it is for someone to look at.
        qWarning().nospace() << "recovered:: journal cannot be read (" << qPrintable(problem)
                             << "), left untouched:: " << stagingDir;
        return true;
    case UpdateJournal::State::Unfinished:
        qWarning() << "recovered:: the update to" << journal.newVersion
                   << "was interrupted while its files took their places; putting back::" << appDir;
        if (!journal.rollBack(appDir, stagingDir)) {
            qWarning() << "recovered:: could not put everything back; journal and originals kept "
                          "for the next start in::"
                       << stagingDir;
            return false;
        }
        qDebug() << "recovered:: the folder is as it was before the update to" << journal.newVersion;
        break;
    case UpdateJournal::State::Finished:
        if (journal.newVersion.isEmpty()) {
            qDebug() << "recovered:: a finished update without a version";
        } else if (!recordVersion(journal.newVersion)) {
            qWarning() << "recovered:: could not record version" << journal.newVersion
                       << "; journal kept for the next start in::" << stagingDir;
            return false;
        } else {
            qDebug() << "recovered:: the update to" << journal.newVersion
                     << "had finished; version recorded";
        }
        break;
    }
    if (!UpdateJournal::discard(stagingDir)) {
        qWarning() << "recovered:: could not remove the journal in::" << stagingDir;
        return false;
    }
    return true;
}
