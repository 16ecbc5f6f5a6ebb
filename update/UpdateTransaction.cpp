#include "update/UpdateTransaction.h"

#include "fs/DurableFile.h"
#include "fs/FolderBeneath.h"
#include "fs/KeptFolders.h"
#include "update/JournalRecords.h"
#include "update/UpdateJournal.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <utility>

namespace {

const QString KeptAsideTemplate = QStringLiteral("aside-%1");

} // namespace

UpdateTransaction::UpdateTransaction(const QString &appDir)
    : m_folder(appDir)
{
    QString problem;
    m_staging = StagingFolder::create(m_folder.path(), &problem);
    if (!m_staging) {
        qWarning().noquote() << "cannot make a staging folder::" << m_folder.path() << problem;
        return;
    }
    // Before anything is staged: what this user's run leaves there is for
    // this user's recovery, and nobody else's staging folder is.
    if (!JournalRecords::put({m_folder.path(), stagingName(), QString()})) {
        qWarning() << "cannot record the staging folder::" << stagingDir();
        m_staging->remove();
        m_recordFailed = true;
    }
}

UpdateTransaction::~UpdateTransaction()
{
    if (!isValid() || m_finished || m_keepStaging)
        return;
    if (m_committed) {
        // The version may not be recorded yet: the next start does it from the journal.
        qDebug() << "update left for the next start to close::" << stagingDir();
        return;
    }
    removeStaging();
}

bool UpdateTransaction::isValid() const
{
    return m_staging && !m_recordFailed;
}

QString UpdateTransaction::stagingName() const
{
    return m_staging ? m_staging->name() : QString();
}

QString UpdateTransaction::stagingDir() const
{
    return m_staging ? m_staging->path() : QString();
}

QString UpdateTransaction::newStagedName(const QString &relativePath)
{
    return QString::number(m_nextStaged++) + QLatin1Char('-') + QFileInfo(relativePath).fileName();
}

QString UpdateTransaction::newStagedPath(const QString &relativePath)
{
    return stagingDir() + QLatin1Char('/') + newStagedName(relativePath);
}

int UpdateTransaction::replace(const QString &relativePath, const QString &stagedPath, bool synced)
{
    m_steps.append({Kind::Replace, relativePath, stagedPath, synced});
    return int(m_steps.size()) - 1;
}

int UpdateTransaction::remove(const QString &relativePath)
{
    m_steps.append({Kind::Remove, relativePath, QString(), false});
    return int(m_steps.size()) - 1;
}

int UpdateTransaction::stepCount() const
{
    return int(m_steps.size());
}

void UpdateTransaction::setNewVersion(const QString &version)
{
    m_newVersion = version;
}

void UpdateTransaction::setProgressHook(std::function<void(int)> hook)
{
    m_progressHook = std::move(hook);
}

bool UpdateTransaction::commit()
{
    if (m_committed)
        return true;
    if (!isValid()) {
        m_failedStep = 0;
        return false;
    }
    if (m_journal)
        return false;  // a commit that failed is not tried again
    // The folders of the steps are reached once each, not once per step,
    // and the staging folder through the one held since it was made.
    KeptFolders keptFolders(appDir());
    keptFolders.keep(stagingName(), m_staging->descriptor());
    // A recovery finds the journal under the staging folder's name: it must
    // still be the folder held.
    if (!m_staging->isInPlace()) {
        qWarning() << "the staging folder is not in its place any more::" << stagingDir();
        m_failedStep = stepCount();
        return false;
    }
    auto journal = std::make_unique<UpdateJournal>();
    QStringList toSync;
    const int unusable = plan(journal.get(), &toSync);
    if (unusable >= 0) {
        qWarning() << "update step failed::" << m_steps.at(unusable).relativePath;
        m_failedStep = unusable;
        return false;
    }
    // Nothing in the folder changes before the staged files and then the
    // journal are on the disk, and the journal is recorded as this user's.
    if (!m_staging->syncFiles(toSync) || !m_staging->sync() || !journal->write(*m_staging)) {
        qWarning() << "cannot write the update journal in::" << stagingDir();
        m_failedStep = stepCount();
        return false;
    }
    if (!JournalRecords::put({appDir(), stagingName(), journal->digest})) {
        qWarning() << "cannot record the update journal in::" << stagingDir();
        m_failedStep = stepCount();
        return false;
    }
    m_journal = std::move(journal);
    if (m_progressHook)
        m_progressHook(m_changes);

    for (int i = 0; i < m_steps.size(); ++i) {
        if (!carryOut(i)) {
            qWarning() << "update step failed::" << m_steps.at(i).relativePath;
            m_failedStep = i;
            undo();
            return false;
        }
    }
    // Every change is on the disk before the journal says so; the folders
    // are synced once each, not after every change.
    if (!FolderBeneath::syncFoldersBeneath(appDir(), std::exchange(m_unsynced, {}))
        || !UpdateJournal::markFinished(*m_staging)) {
        qWarning() << "cannot close the update journal in::" << stagingDir();
        m_failedStep = stepCount();
        undo();
        return false;
    }
    m_committed = true;
    return true;
}

int UpdateTransaction::failedStep() const
{
    return m_failedStep;
}

bool UpdateTransaction::isCommitted() const
{
    return m_committed;
}

bool UpdateTransaction::finish()
{
    if (!m_committed)
        return false;
    if (m_finished)
        return true;
    const StagingFolder::Removal removal = removeStaging();
    m_finished = removal != StagingFolder::Removal::Failed;
    return removal == StagingFolder::Removal::Removed;
}

StagingFolder::Removal UpdateTransaction::removeStaging()
{
    const StagingFolder::Removal removal = UpdateJournal::discard(m_staging.get());
    if (removal != StagingFolder::Removal::Failed)
        JournalRecords::forget(appDir(), stagingName());
    return removal;
}

// Settles what every step will do, as far as it can be known before the
// first change, and readies the staged files, those still to be synced in
// `toSync`. Returns the index of a step that cannot be carried out, or -1.
int UpdateTransaction::plan(UpdateJournal *journal, QStringList *toSync)
{
    journal->newVersion = m_newVersion;
    QSet<QString> touched;
    QSet<QString> listedFolders;
    // Nothing in the folder changes while the plan is made: the folders of
    // the targets are looked at once each, not once per file in them.
    QHash<QString, QString> linkOf;            // folder -> the link on the way to its files
    QHash<QString, FolderBeneath::Entry> folderEntry;  // folder -> what it is
    const QString staging = QDir::cleanPath(stagingDir());
    for (int i = 0; i < m_steps.size(); ++i) {
        Step &step = m_steps[i];
        if (ApplicationFolder::insidePath(step.relativePath) != step.relativePath)
            return i;
        const QString holder = ApplicationFolder::folderOf(step.relativePath);
        const QString link = ApplicationFolder::lookOnce(
            linkOf, holder, [&] { return FolderBeneath::linkOnTheWay(appDir(), step.relativePath); });
        if (!link.isEmpty()) {
            qWarning() << "update step goes through a link::" << link;
            return i;
        }
        const QString key = ApplicationFolder::fileKey(step.relativePath);
        step.firstTouch = !touched.contains(key);
        touched.insert(key);

        const QString target = m_folder.filePath(step.relativePath);
        // In a folder that is not there yet, nothing is there yet.
        const bool holderMissing = !holder.isEmpty() && ApplicationFolder::lookOnce(folderEntry, holder, [&] {
            return FolderBeneath::entryBeneath(appDir(), holder);
        }) == FolderBeneath::Entry::Missing;
        const FolderBeneath::Entry entry =
            holderMissing ? FolderBeneath::Entry::Missing : FolderBeneath::entryBeneath(appDir(), step.relativePath);
        const bool folder = entry == FolderBeneath::Entry::Folder;
        // Behind a file that an earlier step moves away there is nothing yet.
        const bool original = entry == FolderBeneath::Entry::File || entry == FolderBeneath::Entry::Link
                              || entry == FolderBeneath::Entry::Other;
        UpdateJournal::Step planned{step.relativePath, QString(), QString(), QString()};
        if (step.firstTouch && original)
            planned.keptAside = KeptAsideTemplate.arg(i);
        if (step.kind == Kind::Replace) {
            const QFileInfo staged(step.stagedPath);
            if (folder || QDir::cleanPath(staged.absolutePath()) != staging)
                return i;
            planned.staged = staged.fileName();
            // A file of its own in the staging folder, not a link to one.
            if (FolderBeneath::entryBeneath(appDir(), stagedRelative(planned.staged)) != FolderBeneath::Entry::File
                || !m_staging->readyForCommit(planned.staged, original ? target : QString(), step.synced, toSync))
                return i;
            planned.placed = FolderBeneath::identityBeneath(appDir(), stagedRelative(planned.staged));
            const QStringList missing = missingFoldersOf(step.relativePath, &listedFolders);
            for (const QString &dir : missing) {
                if (!listedFolders.contains(ApplicationFolder::fileKey(dir))) {
                    listedFolders.insert(ApplicationFolder::fileKey(dir));
                    journal->createdFolders.append(dir);
                }
            }
        }
        journal->steps.append(planned);
    }
    return -1;
}

bool UpdateTransaction::carryOut(int index)
{
    const Step &step = m_steps.at(index);
    const UpdateJournal::Step &planned = m_journal->steps.at(index);
    const QString &target = step.relativePath;
    const FolderBeneath::Entry entry = FolderBeneath::entryBeneath(appDir(), target);
    if (entry == FolderBeneath::Entry::Folder)
        return step.kind == Kind::Remove;  // folders are never removed, nor replaced by a file
    if (entry == FolderBeneath::Entry::Unreachable)
        return false;  // a link has come in the way since the plan

    if (!planned.keptAside.isEmpty()) {
        if (!changed(FolderBeneath::moveBeneath(appDir(), target, stagedRelative(planned.keptAside), &m_unsynced,
                                                &m_patience)))
            return false;
    } else if (entry != FolderBeneath::Entry::Missing) {
        // Only what an earlier step put there may go; anything else came after the plan.
        if (step.firstTouch || !changed(FolderBeneath::removeBeneath(appDir(), target, &m_unsynced, &m_patience)))
            return false;
    }

    if (step.kind == Kind::Remove)
        return true;
    return makeParentOf(target)
           && changed(FolderBeneath::moveBeneath(appDir(), stagedRelative(planned.staged), target, &m_unsynced,
                                                 &m_patience));
}

bool UpdateTransaction::makeParentOf(const QString &target)
{
    const QStringList missing = missingFoldersOf(target);
    for (const QString &dir : missing) {
        if (!changed(FolderBeneath::makeFolderBeneath(appDir(), dir, &m_unsynced)))
            return false;
        m_knownFolders.insert(dir);
    }
    return true;
}

QStringList UpdateTransaction::missingFoldersOf(const QString &target, const QSet<QString> *missingKeys)
{
    // A folder that is there has its parents; one to be made lacks them or not.
    QStringList missing;
    for (QString dir = QFileInfo(target).path(); dir != QLatin1String(".") && !m_knownFolders.contains(dir);
         dir = QFileInfo(dir).path()) {
        const bool toBeMade = missingKeys && missingKeys->contains(ApplicationFolder::fileKey(dir));
        if (!toBeMade && DurableFile::isRealFolder(m_folder.filePath(dir))) {
            m_knownFolders.insert(dir);
            break;
        }
        missing.prepend(dir);
    }
    return missing;
}

QString UpdateTransaction::stagedRelative(const QString &name) const
{
    return stagingName() + QLatin1Char('/') + name;
}

// Counts a change that was made and tells the hook; passes `done` on.
bool UpdateTransaction::changed(bool done)
{
    if (done) {
        ++m_changes;
        if (m_progressHook)
            m_progressHook(m_changes);
    }
    return done;
}

void UpdateTransaction::undo()
{
    // A stop ends the commit's waits, not those of putting the folder back:
    // a file that is busy for a moment must not leave the folder half new.
    m_patience.setStopFlag(nullptr);
    if (m_journal->rollBack(appDir(), stagingDir(), &m_patience) == UpdateJournal::RollBack::Done)
        return;
    // Never throw away the originals that could not go back: the next start tries again.
    m_keepStaging = true;
    qWarning() << "could not put the application folder back; originals kept in::" << stagingDir();
}
