#include "update/UpdateRun.h"

#include "core/Constants.h"
#include "download/DownloadPool.h"
#include "download/DownloadControl.h"
#include "fs/FsUtil.h"
#include "update/ItemJob.h"
#include "update/JournalRecords.h"
#include "update/LocalDigests.h"
#include "update/ProgramWatch.h"
#include "update/ReleaseIndexFetch.h"
#include "update/ReleaseVersion.h"
#include "update/StagedDownload.h"
#include "core/Sha256.h"
#include "update/StagingFolder.h"
#include "update/UpdateJournal.h"
#include "update/UpdateTransaction.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

namespace {

const char ServerFailureMarker[] = "Bad Request (Invalid Hostname)";
// Removed from the application folder at the start of every run.
const char RegistryTool[] = "reg.exe";
// How long the commit waits for Kolu to have exited where a running program
// keeps its files in place (Windows); busy files are waited for after that.
constexpr int MainApplicationExitMs = 30000;

// The first line of a staged text file without its terminator; empty when
// it cannot be read. Never more than MaxTestFileBytes are read.
QString firstLineOf(const StagingFolder &staging, const QString &name)
{
    QFile file;
    if (!staging.openFile(&file, name, StagingFolder::Access::Read))
        return QString();
    QByteArray line = file.readLine(UpdateRun::MaxTestFileBytes);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// The SHA-256 of a staged file; empty when it cannot be read. The file is
// closed again when it returns (Windows removes no file that is open).
QString digestOf(const StagingFolder &staging, const QString &name)
{
    QFile file;
    return staging.openFile(&file, name, StagingFolder::Access::Read) ? Sha256::ofDevice(file) : QString();
}

// A step that the plan refuses: its path leads out of the folder (the
// server's list is at fault), the signed release does not list it, or its
// place in the folder cannot be written.
FailureCause refusalCause(const ReleasePlan::Step &step)
{
    if (step.target.isEmpty())
        return FailureCause::Server;
    return step.url.isEmpty() ? FailureCause::Disk : FailureCause::Untrusted;
}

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

// The cause of an ending that no item or commit step explains.
FailureCause causeOf(UpdateRun::Error error)
{
    switch (error) {
    case UpdateRun::NoError:
        return FailureCause::None;
    case UpdateRun::Aborted:
        return FailureCause::Stopped;
    case UpdateRun::ServerTestFailed:
        return FailureCause::Server;
    case UpdateRun::UntrustedRelease:
        return FailureCause::Untrusted;
    case UpdateRun::StagingFailed:
    case UpdateRun::CommitFailed:
        return FailureCause::Disk;
    case UpdateRun::ItemFailed:
        break;
    }
    return FailureCause::NotArrived;
}

} // namespace

UpdateRun::UpdateRun(const Manifest &manifest, const QString &appDir, QObject *parent)
    : Job(parent)
    , m_manifest(manifest)
    , m_items(manifest.items())
    , m_folder(appDir)
    , m_pool(new DownloadPool(this))
    , m_progressTimer(new QTimer(this))
    , m_states(m_items.size())
{
    m_checks.setMaxThreadCount(1);
    m_syncs.setMaxThreadCount(FsUtil::SyncThreads);
    // Many files share the connections: the last of the work goes out in
    // pieces that keep them all busy to the end.
    m_pool->setSharingOut(true);
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &UpdateRun::reportProgress);
}

UpdateRun::~UpdateRun()
{
    stopWork();
    // Before the pool and the worker threads, which they use.
    qDeleteAll(findChildren<Job *>(QString(), Qt::FindDirectChildrenOnly));
}

void UpdateRun::setVersionRecorder(VersionRecorder recorder)
{
    m_recordVersion = std::move(recorder);
}

void UpdateRun::setMaxConnections(int count)
{
    m_pool->setMaxConnections(count);
}

void UpdateRun::setReleaseKey(const QByteArray &publicKeys)
{
    m_releaseKey = publicKeys.trimmed();
}

void UpdateRun::start()
{
    if (m_phase != Phase::Idle)
        return;
    m_phase = Phase::TestingServer;
    QMetaObject::invokeMethod(this, &UpdateRun::begin, Qt::QueuedConnection);
}

void UpdateRun::doKill()
{
    finish(Aborted, QStringLiteral("the run was stopped"));
}

void UpdateRun::begin()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (requiresSignature() && m_manifest.signedRelease.isEmpty()) {
        refuseRelease(m_manifest.signedIndex.isEmpty()
                          ? QStringLiteral("the manifest names no signed index")
                          : QStringLiteral("the manifest names no signed description of the release"));
        return;
    }
    m_rate.start();
    m_transaction = std::make_unique<UpdateTransaction>(m_folder.path());
    if (!m_transaction->isValid()) {
        qWarning() << "cannot stage in::" << m_folder.path();
        finish(StagingFailed, QStringLiteral("cannot make a staging folder in %1").arg(m_folder.path()));
        return;
    }
    m_hashed = ReleasePlan::localFilesToHash(m_manifest, ReleaseIndex(), m_folder);
    m_localDigests = new LocalDigests(m_hashed, &m_checks, this);
    m_localDigests->start();
    // The files follow the test file at once: their connections open while it travels.
    const int downloads = int(m_manifest.updateList.size() + m_manifest.regList.size());
    m_pool->warmUp(QUrl(m_manifest.server), qMin(m_pool->maxConnections(), downloads + 1));
    if (m_manifest.testFile.isEmpty()) {
        testFileFetched();  // nothing to test the server with: the check passes
        return;
    }
    m_testTarget = ApplicationFolder::downloadTarget(m_manifest.testFile);
    qDebug() << "localfilepath::" << m_folder.filePath(m_testTarget);
    const QString testName = m_transaction->newStagedName(m_testTarget);
    m_testStaged = m_transaction->staging()->filePath(testName);
    DownloadRequest test;
    test.url = QUrl(m_manifest.urlOf(m_manifest.testFile));
    test.limits.setMaxSize(MaxTestFileBytes);
    test.pool = m_pool;
    m_testDownload = StagedDownload::create(test, m_transaction->staging(), testName, this);
    connect(m_testDownload, &Job::result, this, &UpdateRun::testFileFetched);
    m_testDownload->start();
}

void UpdateRun::testFileFetched()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (DownloadControl *test = std::exchange(m_testDownload, nullptr)) {
        m_testArrived = test->error() == NoError;
        m_finishedBytes += test->bytesReceived();
        test->deleteLater();
    }
    // A test file that did not arrive or is empty counts as passed.
    if (m_testArrived
        && firstLineOf(*m_transaction->staging(), QFileInfo(m_testStaged).fileName())
               .contains(QLatin1String(ServerFailureMarker))) {
        finish(ServerTestFailed, QStringLiteral("the test file reports a server error"));
        return;
    }
    fetchIndex();
}

void UpdateRun::fetchIndex()
{
    // The description when there is one; the older index only without a key.
    const QString index = m_manifest.signedRelease.isEmpty() ? m_manifest.signedIndex : m_manifest.signedRelease;
    if (index.isEmpty()) {
        releaseTrusted();
        return;
    }
    m_indexFetch = new ReleaseIndexFetch(m_manifest.urlOf(index), m_releaseKey,
                                         m_manifest.newVersion, m_pool, m_transaction.get(), this);
    connect(m_indexFetch, &Job::result, this, &UpdateRun::indexFetched);
    m_indexFetch->start();
}

void UpdateRun::indexFetched()
{
    ReleaseIndexFetch *fetch = std::exchange(m_indexFetch, nullptr);
    if (!fetch || m_phase != Phase::TestingServer)
        return;
    fetch->deleteLater();
    if (fetch->error() != NoError) {
        refuseRelease(fetch->errorString());
        return;
    }
    m_index = fetch->index();
    qDebug() << "signed index::" << m_index.size() << "files";
    if (requiresSignature()) {
        QString why;
        if (!m_index.describesRelease()) {
            refuseRelease(QStringLiteral("the signed file does not describe the release"));
            return;
        }
        if (!ReleaseVersion::isNewer(m_index.version(), m_installedVersion, &why)) {
            refuseRelease(QStringLiteral("the signed release is not newer than the installed one: ") + why);
            return;
        }
        // Also when the shared settings lost the installed version, or hold an older one.
        if (!ReleaseVersion::isNewer(m_index.version(), m_versionFloor, &why)) {
            refuseRelease(QStringLiteral("the signed release is not newer than the newest one installed here: ")
                          + why);
            return;
        }
        if (!m_manifest.testFile.isEmpty() && !m_index.contains(m_manifest.testFile)) {
            refuseRelease(QStringLiteral("the index does not list %1").arg(m_manifest.testFile));
            return;
        }
    }
    // The test file that arrived is installed too: it must be the release's.
    if (m_testArrived) {
        const QString digest = ReleasePlan::expectedDigest(m_manifest, m_index, requiresSignature(),
                                                           m_manifest.testFile);
        if (digest.isEmpty() && requiresSignature()) {
            refuseRelease(QStringLiteral("the index does not list %1").arg(m_manifest.testFile));
            return;
        }
        if (!digest.isEmpty() && digestOf(*m_transaction->staging(), QFileInfo(m_testStaged).fileName()) != digest) {
            refuseRelease(QStringLiteral("%1 does not match its digest").arg(m_manifest.testFile));
            return;
        }
    }
    releaseTrusted();
}

void UpdateRun::refuseRelease(const QString &reason)
{
    qWarning().noquote() << "untrusted release::" << reason;
    finish(UntrustedRelease, reason);
}

void UpdateRun::releaseTrusted()
{
    emit serverTested();
    hashTheRest();
}

void UpdateRun::hashTheRest()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (!m_localDigests->isFinished()) {
        connect(m_localDigests, &Job::result, this, &UpdateRun::hashTheRest, Qt::SingleShotConnection);
        return;
    }
    m_digests.insert(m_localDigests->digests());
    // The files of the description that the manifest does not list.
    QStringList rest = ReleasePlan::localFilesToHash(m_manifest, m_index, m_folder);
    const QSet<QString> hashed(m_hashed.cbegin(), m_hashed.cend());
    rest.removeIf([&hashed](const QString &path) { return hashed.contains(path); });
    if (rest.isEmpty()) {
        carryOutPlan();
        return;
    }
    m_hashed += rest;
    m_localDigests->deleteLater();
    m_localDigests = new LocalDigests(rest, &m_checks, this);
    connect(m_localDigests, &Job::result, this, &UpdateRun::hashTheRest);
    m_localDigests->start();
}

void UpdateRun::carryOutPlan()
{
    if (m_phase != Phase::TestingServer)
        return;
    qDebug() << "updatelist size::" << m_manifest.updateList.size();
    m_plan = ReleasePlan::make(m_manifest, m_index, requiresSignature(), m_folder, m_digests, m_testArrived);
    if (!m_plan.problem().isEmpty()) {
        refuseRelease(m_plan.problem());
        return;
    }
    const QString registryTool = m_folder.filePath(QLatin1String(RegistryTool));
    if (QFile::exists(registryTool))
        QFile::remove(registryTool);

    m_phase = Phase::Running;
    m_items = m_plan.items();
    m_states = QList<ItemState>(m_items.size());
    emit planned(int(m_items.size()));
    m_identity = ReleasePlan::releaseIdentity(m_manifest, m_index, requiresSignature());
    adoptLeftovers();
    for (int i = 0; i < m_plan.size(); ++i) {
        const ReleasePlan::Step &step = m_plan.at(i);
        switch (step.action) {
        case ReleasePlan::Step::Action::Refuse:
            noteFailure(i, step.problem, refusalCause(step));
            break;
        case ReleasePlan::Step::Action::Keep:
        case ReleasePlan::Step::Action::Delete:
            m_states[i].state = State::Done;
            break;
        case ReleasePlan::Step::Action::Fetch:
        case ReleasePlan::Step::Action::Patch:
            break;
        }
    }
    m_progressTimer->start();
    startMore();
    advanceCursor();
}

void UpdateRun::adoptLeftovers()
{
    const QFileInfoList candidates = QDir(m_folder.path()).entryInfoList(
        {ApplicationFolder::StagingPrefix + QLatin1Char('*')},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Time);
    const std::shared_ptr<const StagingFolder> ours = m_transaction->staging();
    bool adopted = false;
    for (const QFileInfo &candidate : candidates) {
        const QString name = candidate.fileName();
        const JournalRecords::Record record = JournalRecords::find(m_folder.path(), name);
        // Only this user's staging folders of runs that never began a commit.
        if (name == ours->name() || candidate.isSymLink() || !record.isValid() || !record.digest.isEmpty())
            continue;
        // Held from here on, and only as recovery would take it: the folder
        // itself, the user's own, nobody else's to change. The prompt was
        // shown since recovery looked at it.
        QString problem;
        const std::unique_ptr<StagingFolder> leftover = StagingFolder::open(m_folder.path(), name, &problem);
        if (!leftover) {
            qWarning().noquote() << "resuming:: left alone," << problem << "::" << candidate.absoluteFilePath();
            JournalRecords::forget(m_folder.path(), name);
            continue;
        }
        ResumeStore left;
        if (!adopted && !m_identity.isEmpty() && ResumeStore::read(*leftover, &left) && left.release == m_identity) {
            adopted = true;  // the newest only
            QHash<QString, const ResumeStore::File *> leftByPath;
            for (const ResumeStore::File &file : std::as_const(left.files))
                leftByPath.insert(file.path, &file);
            for (int i = 0; i < m_plan.size(); ++i) {
                const ReleasePlan::Step &step = m_plan.at(i);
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
                taken.staged = m_transaction->newStagedName(step.target);
                if (StagingFolder::move(*leftover, file->staged, *ours, taken.staged))
                    m_adopted.insert(i, taken);
            }
            qInfo().noquote() << "resuming::" << m_adopted.size() << "files from" << name;
        }
        // Leftovers are no use beyond this: at most one run's files wait at a time.
        if (UpdateJournal::discard(leftover.get()) == StagingFolder::Removal::Removed)
            JournalRecords::forget(m_folder.path(), name);
    }
}

int UpdateRun::saveResume(bool now)
{
    if (m_identity.isEmpty() || !m_transaction || (!m_resumeChanged && !now))
        return -1;
    if (!now && m_lastSave.isValid() && m_lastSave.elapsed() < ResumeSaveIntervalMs)
        return -1;
    // The files that have ended are kept as they were noted (itemEnded());
    // only those under way are asked.
    QByteArray entries = m_resumeDone;
    int count = m_resumeDoneCount;
    for (const ItemJob *job : std::as_const(m_active)) {
        const ResumeStore::File file = job->resumeState();
        if (!file.staged.isEmpty() && (file.verified || !file.ranges.isEmpty())) {
            entries += (entries.isEmpty() ? QByteArray() : QByteArray(",")) + ResumeStore::entryOf(file);
            ++count;
        }
    }
    ResumeStore::writeEntries(*m_transaction->staging(), m_identity, entries);
    m_lastSave.start();
    m_resumeChanged = false;
    return count;
}

int UpdateRun::transfersUnderWay() const
{
    int transfers = 0;
    for (const ItemJob *job : m_active)
        transfers += job->isTransferring() ? 1 : 0;
    return transfers;
}

void UpdateRun::startMore()
{
    if (m_phase != Phase::Running)
        return;
    // Only the items from the first that waits on need a look.
    while (m_firstWaiting < m_states.size() && m_states.at(m_firstWaiting).state != State::Waiting)
        ++m_firstWaiting;
    int transfers = transfersUnderWay();
    int started = 0;
    for (int i = m_firstWaiting; i < m_states.size() && transfers < MaxFilesInFlight; ++i) {
        if (m_firstFailure >= 0 && i >= m_firstFailure)
            break;
        ItemState &state = m_states[i];
        if (state.state != State::Waiting)
            continue;
        if (started++ == StartBatchFiles) {
            // The rest once the requests of these have gone out.
            if (!std::exchange(m_moreQueued, true)) {
                QMetaObject::invokeMethod(
                    this, [this] { m_moreQueued = false; startMore(); }, Qt::QueuedConnection);
            }
            break;
        }
        const ItemJob::Resources resources{m_transaction.get(), m_pool, &m_checks, &m_syncs, &m_patches,
                                           requiresSignature()};
        auto *job = new ItemJob(m_plan.at(i), resources, this);
        if (m_adopted.contains(i))
            job->setResume(m_adopted.take(i));
        state.state = State::Running;
        state.job = job;
        m_active.insert(job);
        connect(job, &ItemJob::transferEnded, this, &UpdateRun::startMore);
        connect(job, &ItemJob::resumeStateChanged, this, [this] { m_resumeChanged = true; });
        connect(job, &Job::result, this, [this, i] { itemEnded(i); });
        job->start();
        ++transfers;
    }
}

void UpdateRun::itemEnded(int index)
{
    ItemState &state = m_states[index];
    ItemJob *job = std::exchange(state.job, nullptr);
    if (!job || state.state != State::Running)
        return;
    m_active.remove(job);
    // It may be in the middle of the signal that led here.
    job->deleteLater();
    m_finishedBytes += job->bytesTransferred();
    if (job->error() != NoError) {
        noteFailure(index, job->errorString(), job->failureCause());
        advanceCursor();
        return;
    }
    state.staged = job->stagedPath();
    state.synced = job->synced();
    state.state = State::Done;
    const ReleasePlan::Step &step = m_plan.at(index);
    if (step.action == ReleasePlan::Step::Action::Fetch && !state.staged.isEmpty()) {
        const ResumeStore::File file{step.item.path, step.digest, job->fileSize(), QFileInfo(state.staged).fileName(),
                                     QByteArray(), {}, true};
        m_resumeDone += (m_resumeDone.isEmpty() ? QByteArray() : QByteArray(",")) + ResumeStore::entryOf(file);
        ++m_resumeDoneCount;
    }
    m_resumeChanged = true;
    advanceCursor();
}

void UpdateRun::noteFailure(int index, const QString &reason, FailureCause cause)
{
    m_states[index].state = State::Failed;
    if (m_firstFailure >= 0 && m_firstFailure < index)
        return;
    m_firstFailure = index;
    m_cause = cause;
    m_failedItem = index;
    m_failedPath = m_items.at(index).path;
    m_errorString = QStringLiteral("%1: %2").arg(m_items.at(index).path, reason);
    // Items after it are of no use any more; those before it still finish,
    // so that the list reads as if the items were taken one by one.
    for (int i = index + 1; i < m_states.size(); ++i)
        stopItem(i);
}

void UpdateRun::stopItem(int index)
{
    ItemState &state = m_states[index];
    if (ItemJob *job = std::exchange(state.job, nullptr)) {
        m_active.remove(job);
        job->disconnect(this);
        job->kill();
        job->deleteLater();
    }
    if (state.state != State::Done && state.state != State::Failed)
        state.state = State::Stopped;
}

void UpdateRun::stopWork()
{
    for (int i = 0; i < m_states.size(); ++i)
        stopItem(i);
    for (Job *job : {static_cast<Job *>(std::exchange(m_testDownload, nullptr)),
                     static_cast<Job *>(std::exchange(m_indexFetch, nullptr)),
                     static_cast<Job *>(m_localDigests)}) {
        if (!job)
            continue;
        job->disconnect(this);
        job->kill();
    }
}

void UpdateRun::advanceCursor()
{
    while (m_phase == Phase::Running && m_cursor < m_states.size()) {
        const int index = m_cursor;
        ItemState &state = m_states[index];
        if (m_plan.at(index).isDownload() && !state.startReported) {
            state.startReported = true;
            m_lastPercent = -1;
            emit itemStarted(index);
        }
        if (state.state == State::Done) {
            ++m_cursor;
            emit itemFinished(index, true);
            continue;
        }
        if (state.state == State::Failed) {
            emit itemFinished(index, false);
            finish(ItemFailed, m_errorString);
        }
        return;
    }
    if (m_phase == Phase::Running)
        commitAndRecord();
}

void UpdateRun::commitAndRecord()
{
    m_progressTimer->stop();
    reportProgress();
    if (m_testArrived)
        m_transaction->replace(m_testTarget, m_testStaged);
    QHash<int, int> itemOfStep;
    for (int i = 0; i < m_plan.size(); ++i) {
        const ReleasePlan::Step &step = m_plan.at(i);
        if (step.action == ReleasePlan::Step::Action::Delete)
            itemOfStep.insert(m_transaction->remove(step.target), i);
        else if (step.bringsFile())
            itemOfStep.insert(m_transaction->replace(step.target, m_states.at(i).staged, m_states.at(i).synced), i);
    }
    m_transaction->setNewVersion(m_manifest.newVersion);
    const QString kolu = m_folder.filePath(Kolu::MainApplication);
    if (!ProgramWatch::waitUntilGone(kolu, MainApplicationExitMs))
        qWarning() << "still running, its files may be busy::" << kolu;
    QElapsedTimer commitClock;
    commitClock.start();
    const bool committed = m_transaction->commit();
    qDebug().noquote() << QStringLiteral("commit:: %1 steps in %2 ms, %3")
                              .arg(m_transaction->stepCount())
                              .arg(commitClock.elapsed())
                              .arg(committed ? QStringLiteral("done") : QStringLiteral("failed"));
    if (!committed) {
        const int index = itemOfStep.value(m_transaction->failedStep(), -1);
        emit commitFailed(index);
        const QString busy = m_transaction->busyPath();
        if (!busy.isEmpty())
            qWarning() << "in use, the update gave up waiting for it::" << busy;
        m_cause = busy.isEmpty() ? FailureCause::Disk : FailureCause::BusyFile;
        m_failedItem = index;
        m_failedPath = !busy.isEmpty() ? busy : index >= 0 ? m_items.at(index).path : QString();
        finish(CommitFailed, busy.isEmpty()
                                 ? QStringLiteral("the files could not take their places")
                                 : QStringLiteral("the files could not take their places: %1 is in use").arg(busy));
        return;
    }
    // The version is on the disk before the staging folder goes; should the
    // program die in between, the next start records it from the journal.
    if (!m_recordVersion || m_recordVersion(m_manifest.newVersion))
        m_transaction->finish();
    else
        qWarning() << "cannot record the version; the next start records::" << m_manifest.newVersion;
    finish(NoError, QString());
}

void UpdateRun::reportProgress()
{
    qint64 received = m_finishedBytes;
    qint64 total = m_finishedBytes;
    for (const ItemJob *job : std::as_const(m_active)) {
        received += job->bytesTransferred() + job->bytesReceived();
        total += job->bytesTransferred() + job->transferSize();
    }
    const qint64 speed = m_rate.sample(received);
    emit transferProgress(received, qMax(total, received), speed);
    saveResume(false);

    if (m_phase == Phase::Running && m_cursor < m_states.size()) {
        const ItemJob *job = m_states.at(m_cursor).job;
        if (job && job->transferSize() > 0) {
            const int percent = int(job->bytesReceived() * 100 / job->transferSize());
            if (percent != m_lastPercent) {
                m_lastPercent = percent;
                emit itemPercent(m_cursor, percent);
            }
        }
    }
}

void UpdateRun::finish(Error error, const QString &text)
{
    if (m_phase == Phase::Finished)
        return;
    const bool downloading = m_phase == Phase::Running;
    m_phase = Phase::Finished;
    if (error == NoError)
        m_errorString.clear();
    else if (m_errorString.isEmpty() || error != ItemFailed)
        m_errorString = text;
    // An item's failure and a commit's have their cause already.
    if (error != ItemFailed && error != CommitFailed) {
        m_cause = causeOf(error);
        m_failedItem = -1;
        m_failedPath.clear();
    }
    m_progressTimer->stop();
    // Closed in the middle of the downloads: what arrived waits for the next
    // run, the files that passed their checks and the ranges of those under
    // way (their downloads keep them as they stop).
    const bool keep = error == Aborted && downloading && m_transaction && !m_identity.isEmpty()
                      && saveResume(true) > 0;
    stopWork();
    if (keep)
        m_transaction->keepForLater();
    // Without a commit the transaction puts the folder back as it goes.
    m_transaction.reset();
    if (error != NoError)
        qWarning().noquote() << "update run failed::" << m_errorString;
    emitResult(error, m_errorString);
}
