#include "update/RunResume.h"

#include "update/ApplicationFolder.h"
#include "update/JournalRecords.h"
#include "update/ReleasePlan.h"
#include "update/StagingFolder.h"
#include "update/UpdateJournal.h"
#include "update/UpdateTransaction.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

// Whether what an earlier run kept of a file may be taken over for `step`:
// it must be the same file (its digest, which the check looks at in the
// end), of the plan's size where the plan has one; else the size the
// server told the earlier run stands, within what the file may bring.
bool isResumable(const ResumeStore::File &file, const ReleasePlan::Step &step)
{
    if (step.digest.isEmpty() || file.digest != step.digest)
        return false;
    return step.size >= 0 ? file.size == step.size : file.size >= 0 && file.size <= step.maxSize();
}

// Entries joined as ResumeStore::writeEntries() takes them.
void append(QByteArray *entries, const ResumeStore::File &file)
{
    *entries += (entries->isEmpty() ? QByteArray() : QByteArray(",")) + ResumeStore::entryOf(file);
}

} // namespace

RunResume::RunResume(const QString &appDir)
    : m_appDir(appDir)
{
}

void RunResume::adoptLeftovers(UpdateTransaction *transaction, const ReleasePlan &plan)
{
    const QFileInfoList candidates = QDir(m_appDir).entryInfoList(
        {ApplicationFolder::StagingPrefix + QLatin1Char('*')},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Time);
    const std::shared_ptr<const StagingFolder> ours = transaction->staging();
    bool adopted = false;
    for (const QFileInfo &candidate : candidates) {
        const QString name = candidate.fileName();
        const JournalRecords::Record record = JournalRecords::find(m_appDir, name);
        // Only this user's staging folders of runs that never began a commit.
        if (name == ours->name() || candidate.isSymLink() || !record.isValid() || !record.digest.isEmpty())
            continue;
        // Held from here on, and only as recovery would take it: the folder
        // itself, the user's own, nobody else's to change. The prompt was
        // shown since recovery looked at it.
        QString problem;
        const std::unique_ptr<StagingFolder> leftover = StagingFolder::open(m_appDir, name, &problem);
        if (!leftover) {
            qWarning().noquote() << "resuming:: left alone," << problem << "::" << candidate.absoluteFilePath();
            JournalRecords::forget(m_appDir, name);
            continue;
        }
        ResumeStore left;
        if (!adopted && !m_identity.isEmpty() && ResumeStore::read(*leftover, &left) && left.release == m_identity) {
            adopted = true;  // the newest only
            QHash<QString, const ResumeStore::File *> leftByPath;
            for (const ResumeStore::File &file : std::as_const(left.files))
                leftByPath.insert(file.path, &file);
            for (int i = 0; i < plan.size(); ++i) {
                const ReleasePlan::Step &step = plan.at(i);
                const ResumeStore::File *file = leftByPath.value(step.item.path);
                if (!file || step.action != ReleasePlan::Step::Action::Fetch || !isResumable(*file, step))
                    continue;
                // A plain file of its own, not a link, and no larger than the
                // release's (the plan's size, or the one the server told):
                // anything else is fetched again.
                const StagingFolder::Entry staged = leftover->entry(file->staged);
                if (!staged.isFile() || staged.size > file->size)
                    continue;
                ResumeStore::File taken = *file;
                taken.staged = transaction->newStagedName(step.target);
                if (StagingFolder::move(*leftover, file->staged, *ours, taken.staged))
                    m_adopted.insert(i, taken);
            }
            qInfo().noquote() << "resuming::" << m_adopted.size() << "files from" << name;
        }
        // Leftovers are no use beyond this: at most one run's files wait at a time.
        if (UpdateJournal::discard(leftover.get()) == StagingFolder::Removal::Removed)
            JournalRecords::forget(m_appDir, name);
    }
}

void RunResume::noteFinished(const ResumeStore::File &file)
{
    append(&m_done, file);
    ++m_doneCount;
    m_changed = true;
}

int RunResume::save(const StagingFolder &staging, const std::function<QList<ResumeStore::File>()> &underWay, bool now)
{
    if (m_identity.isEmpty() || (!m_changed && !now))
        return -1;
    if (!now && m_lastSave.isValid() && m_lastSave.elapsed() < SaveIntervalMs)
        return -1;
    // The files that have ended are kept as they were noted (noteFinished());
    // only those under way are asked.
    QByteArray entries = m_done;
    int count = m_doneCount;
    for (const ResumeStore::File &file : underWay()) {
        if (!file.staged.isEmpty() && (file.verified || !file.ranges.isEmpty())) {
            append(&entries, file);
            ++count;
        }
    }
    ResumeStore::writeEntries(staging, m_identity, entries);
    m_lastSave.start();
    m_changed = false;
    return count;
}
