#include "update/PreviousRelease.h"

#include "fs/BusyFilePatience.h"
#include "fs/DurableFile.h"
#include "fs/FilePermissions.h"
#include "update/ApplicationFolder.h"
#include "update/HeldBackVersion.h"
#include "update/StagingFolder.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

QString stagingPath(const QString &appDir, const QString &name)
{
    return appDir + QLatin1Char('/') + name;
}

} // namespace

PreviousRelease PreviousRelease::find(const QString &appDir)
{
    const QString folder = QDir(appDir).absolutePath();
    const QFileInfoList candidates = QDir(folder).entryInfoList(
        {ApplicationFolder::StagingPrefix + QLatin1Char('*')},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &candidate : candidates) {
        if (candidate.isSymLink())
            continue;
        const JournalRecords::Record record = JournalRecords::find(folder, candidate.fileName());
        const QString stagingDir = candidate.absoluteFilePath();
        const QString journalFile = stagingDir + QLatin1Char('/') + UpdateJournal::FileName;
        if (!record.isValid() || record.digest.isEmpty() || !FilePermissions::isPrivate(stagingDir)
            || !DurableFile::exists(journalFile) || !FilePermissions::isPrivate(journalFile))
            continue;
        PreviousRelease found;
        if (UpdateJournal::read(stagingDir, &found.m_journal) != UpdateJournal::State::Finished
            || found.m_journal.digest != record.digest || found.m_journal.previousVersion.isEmpty())
            continue;
        found.m_record = record;
        return found;
    }
    return PreviousRelease();
}

QString PreviousRelease::stagingDir() const
{
    return isValid() ? stagingPath(m_record.appDir, m_record.staging) : QString();
}

bool PreviousRelease::noteProbationBegun()
{
    ++m_record.probations;
    return JournalRecords::put(m_record);
}

bool PreviousRelease::discard() const
{
    if (!isValid() || !UpdateJournal::discard(stagingDir()))
        return false;
    JournalRecords::forget(m_record.appDir, m_record.staging);
    return true;
}

bool PreviousRelease::beginPuttingBack(const QString &appDir, const QString &stagingDir,
                                       const UpdateJournal &journal, bool journalMarked)
{
    if (!HeldBackVersion::hold(journal.newVersion)) {
        qWarning() << "cannot hold back::" << journal.newVersion;
        return false;
    }
    if (journalMarked)
        return true;
    const std::unique_ptr<StagingFolder> staging = StagingFolder::open(appDir, QFileInfo(stagingDir).fileName());
    if (!staging || !UpdateJournal::markPuttingBack(*staging)) {
        qWarning() << "cannot mark the journal for putting back in::" << stagingDir;
        return false;
    }
    return true;
}

PreviousRelease::PutBack PreviousRelease::moveBack(const QString &appDir, const QString &stagingDir,
                                                   const UpdateJournal &journal, BusyFilePatience *patience)
{
    if (journal.rollBack(appDir, stagingDir, patience, true) == UpdateJournal::RollBack::Done)
        return PutBack::Done;
    qWarning() << "could not put the previous release back; journal and originals kept in::" << stagingDir;
    return PutBack::Failed;
}

PreviousRelease::PutBack PreviousRelease::close(const QString &appDir, const QString &stagingDir,
                                                const UpdateJournal &journal, const VersionRecorder &recordVersion)
{
    if (recordVersion && !recordVersion(journal.previousVersion)) {
        qWarning() << "cannot record the previous version::" << journal.previousVersion;
        return PutBack::Failed;
    }
    if (!UpdateJournal::discard(stagingDir)) {
        qWarning() << "cannot remove the journal in::" << stagingDir;
        return PutBack::Failed;
    }
    JournalRecords::forget(appDir, QFileInfo(stagingDir).fileName());
    return PutBack::Done;
}
