#include "update/UpdateRun.h"

#include "core/Constants.h"
#include "update/CommitJob.h"
#include "download/DownloadPool.h"
#include "download/DownloadControl.h"
#include "fs/SideBySide.h"
#include "update/ItemJob.h"
#include "update/ItemScheduler.h"
#include "update/LocalDigests.h"
#include "update/ReleaseIndexFetch.h"
#include "update/StagedDownload.h"
#include "update/StagedFilesAhead.h"
#include "core/Sha256.h"
#include "update/StagingFolder.h"
#include "update/UpdateTransaction.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

namespace {

const char ServerFailureMarker[] = "Bad Request (Invalid Hostname)";
// Removed from the application folder at the start of every run.
const char RegistryTool[] = "reg.exe";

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
    // The empty target is tested first, so such a step is blamed on the server whether or not it
    // has a url.
    if (step.target.isEmpty())
        return FailureCause::Server;
    return step.url.isEmpty() ? FailureCause::Disk : FailureCause::Untrusted;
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
    // finish() does not ask about this one: noteFailure() has set the cause by then.
    case UpdateRun::ItemFailed:
        break;
    }
    return FailureCause::NotArrived;
}

} // namespace

UpdateRun::UpdateRun(const Manifest &manifest, const QString &appDir, QObject *parent)
    : CompositeJob(parent)
    , m_manifest(manifest)
    , m_items(manifest.items())
    , m_folder(appDir)
    , m_pool(new DownloadPool(this))
    , m_progressTimer(new QTimer(this))
    , m_scheduler(new ItemScheduler([this](int index) { return m_states.at(index).state == State::Waiting; },
                                    [this](int index) { return makeItemJob(index); }, this))
    , m_resume(m_folder.path())
    , m_states(m_items.size())
{
    m_checks.setMaxThreadCount(1);
    m_commits.setMaxThreadCount(1);
    m_syncs.setMaxThreadCount(SideBySide::SyncThreads);
    // Many files share the connections: the last of the work goes out in
    // pieces that keep them all busy to the end.
    m_pool->setSharingOut(true);
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &UpdateRun::reportProgress);
}

UpdateRun::~UpdateRun()
{
    // stopWork() disconnects the jobs first, so none calls back into a half-destroyed run. They
    // are then deleted by hand because QObject deletes children only after the members of this
    // class, m_checks and m_transaction among them, are gone. A job with a pending deleteLater()
    // may be deleted here too, as Qt drops the posted event.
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

void UpdateRun::start()
{
    // A second call does nothing. begin() is queued, so nothing it emits reaches the caller before
    // start() has returned; when the run is stopped in between, begin() sees the changed phase and
    // returns.
    if (m_phase != Phase::Idle)
        return;
    m_phase = Phase::TestingServer;
    QMetaObject::invokeMethod(this, &UpdateRun::begin, Qt::QueuedConnection);
}

void UpdateRun::doKill()
{
    if (CommitJob *commit = std::exchange(m_commit, nullptr)) {
        removeSubjob(commit);
        commit->kill();
        commit->deleteLater();
        // It got to its end before it saw the stop: the files are in place.
        if (m_transaction->isCommitted()) {
            recordAndFinish();
            return;
        }
    }
    finish(Aborted, QStringLiteral("the run was stopped"));
}

void UpdateRun::begin()
{
    if (m_phase != Phase::TestingServer)
        return;
    const QString manifestProblem = m_trust.manifestProblem(m_manifest);
    if (!manifestProblem.isEmpty()) {
        refuseRelease(manifestProblem);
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
    addSubjob(m_localDigests);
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
    addSubjob(m_testDownload);
    m_testDownload->start();
}

void UpdateRun::testFileFetched()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (DownloadControl *test = std::exchange(m_testDownload, nullptr)) {
        m_testArrived = test->error() == NoError;
        m_finishedBytes += test->bytesReceived();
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
    m_indexFetch = new ReleaseIndexFetch(m_manifest.urlOf(index), m_trust.releaseKey(),
                                         m_manifest.newVersion, m_pool, m_transaction.get(), this);
    addSubjob(m_indexFetch);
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
    QString problem = m_trust.indexProblem(m_manifest, m_index);
    // The test file that arrived is installed too: it must be the release's.
    if (problem.isEmpty() && m_testArrived) {
        problem = m_trust.testFileProblem(m_manifest, m_index, [this] {
            return digestOf(*m_transaction->staging(), QFileInfo(m_testStaged).fileName());
        });
    }
    if (!problem.isEmpty()) {
        refuseRelease(problem);
        return;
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
        m_awaitingDigests = true;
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
    addSubjob(m_localDigests);
    m_awaitingDigests = true;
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
    m_resume.setIdentity(ReleasePlan::releaseIdentity(m_manifest, m_index, requiresSignature()));
    m_resume.adoptLeftovers(m_transaction.get(), m_plan);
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
    // The files fetched whole and anew are made ahead of their turn, off this thread.
    m_filesAhead = std::make_unique<StagedFilesAhead>(m_transaction->staging());
    for (int i = 0; i < m_plan.size(); ++i) {
        const ReleasePlan::Step &step = m_plan.at(i);
        if (m_states.at(i).state == State::Waiting && !m_resume.hasAdopted(i) && ItemJob::opensAhead(step))
            m_filesAhead->add(i, m_transaction->newStagedName(step.target));
    }
    m_filesAhead->begin();
    m_progressTimer->start();
    m_scheduler->begin(int(m_states.size()));
    advanceCursor();
}

int UpdateRun::saveResume(bool now)
{
    if (!m_transaction)
        return -1;
    return m_resume.save(*m_transaction->staging(), [this] {
        QList<ResumeStore::File> files;
        for (const ItemJob *job : m_scheduler->active())
            files.append(job->resumeState());
        return files;
    }, now);
}

ItemJob *UpdateRun::makeItemJob(int index)
{
    const ItemJob::Resources resources{m_transaction.get(), m_pool, &m_checks, &m_syncs, &m_patches,
                                       requiresSignature()};
    auto *job = new ItemJob(m_plan.at(index), resources, this);
    if (m_resume.hasAdopted(index)) {
        job->setResume(m_resume.takeAdopted(index));
    } else if (m_filesAhead && m_filesAhead->has(index)) {
        job->setStagedName(m_filesAhead->take(index));
    }
    ItemState &state = m_states[index];
    state.state = State::Running;
    state.job = job;
    connect(job, &ItemJob::transferEnded, m_scheduler, &ItemScheduler::startMore);
    connect(job, &ItemJob::resumeStateChanged, this, [this] { m_resume.noteChanged(); });
    m_itemOfJob.insert(job, index);
    addSubjob(job);
    return job;
}

void UpdateRun::itemEnded(int index)
{
    ItemState &state = m_states[index];
    ItemJob *job = std::exchange(state.job, nullptr);
    if (!job || state.state != State::Running)
        return;
    m_scheduler->forget(job);
    m_itemOfJob.remove(job);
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
    if (step.action == ReleasePlan::Step::Action::Fetch && !state.staged.isEmpty())
        m_resume.noteFinished({step.item.path, step.digest, job->fileSize(), QFileInfo(state.staged).fileName(),
                               QByteArray(), {}, true});
    else
        m_resume.noteChanged();
    advanceCursor();
}

void UpdateRun::noteFailure(int index, const QString &reason, FailureCause cause)
{
    m_states[index].state = State::Failed;
    if (m_firstFailure >= 0 && m_firstFailure < index)
        return;
    m_firstFailure = index;
    m_scheduler->limitTo(index);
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
        m_scheduler->forget(job);
        m_itemOfJob.remove(job);
        removeSubjob(job);
        job->disconnect(m_scheduler);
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
    // No staged file of an item that never started stays.
    if (m_filesAhead)
        m_filesAhead->stop();
    // The test file's download, the index's fetch, the local digests and the commit.
    m_testDownload = nullptr;
    m_commit = nullptr;
    m_indexFetch = nullptr;
    killSubjobs();
}

void UpdateRun::subjobFinished(Job *job)
{
    if (job == m_localDigests) {
        // Its digests are read once the run needs them (hashTheRest()).
        removeSubjob(job);
        if (std::exchange(m_awaitingDigests, false))
            hashTheRest();
        return;
    }
    CompositeJob::subjobFinished(job);
    if (job == m_testDownload)
        testFileFetched();
    else if (job == m_indexFetch)
        indexFetched();
    else if (job == m_commit)
        commitEnded();
    else if (const auto item = m_itemOfJob.constFind(job); item != m_itemOfJob.constEnd())
        itemEnded(item.value());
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
        startCommit();
}

void UpdateRun::startCommit()
{
    m_progressTimer->stop();
    reportProgress();
    m_phase = Phase::Committing;
    m_scheduler->halt();
    if (m_filesAhead)
        m_filesAhead->stop();
    if (m_testArrived)
        m_transaction->replace(m_testTarget, m_testStaged);
    for (int i = 0; i < m_plan.size(); ++i) {
        const ReleasePlan::Step &step = m_plan.at(i);
        if (step.action == ReleasePlan::Step::Action::Delete)
            m_itemOfStep.insert(m_transaction->remove(step.target), i);
        else if (step.bringsFile())
            m_itemOfStep.insert(m_transaction->replace(step.target, m_states.at(i).staged, m_states.at(i).synced), i);
    }
    m_transaction->setNewVersion(m_manifest.newVersion);
    m_transaction->setPreviousVersion(m_previousVersion);
    // From here until its result only the commit's thread touches the transaction.
    m_commit = new CommitJob(m_transaction.get(), m_folder.filePath(Kolu::MainApplication), &m_commits, this);
    // Queued from the commit's thread: a notice that arrives once the run has
    // ended (stopped in the middle of a wait) tells of no wait any more.
    connect(m_commit, &CommitJob::waitingForProgram, this, [this] {
        if (m_phase == Phase::Committing)
            emit waitingForKolu();
    });
    connect(m_commit, &CommitJob::waitingForFile, this, [this](const QString &path) {
        if (m_phase == Phase::Committing)
            emit waitingForBusyFile(path);
    });
    addSubjob(m_commit);
    m_commit->start();
}

void UpdateRun::commitEnded()
{
    CommitJob *commit = std::exchange(m_commit, nullptr);
    if (!commit)
        return;
    if (commit->error() != NoError) {
        const int index = m_itemOfStep.value(m_transaction->failedStep(), -1);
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
    recordAndFinish();
}

void UpdateRun::recordAndFinish()
{
    // The version is on the disk before the staging folder goes; should the
    // program die in between, the next start records it from the journal.
    // With a previous release, its files stay as the way back until the new
    // one has passed its probation.
    if (!m_recordVersion || m_recordVersion(m_manifest.newVersion)) {
        if (m_previousVersion.isEmpty())
            m_transaction->finish();
        else
            m_transaction->keepForProbation();
    } else {
        qWarning() << "cannot record the version; the next start records::" << m_manifest.newVersion;
    }
    finish(NoError, QString());
}

void UpdateRun::reportProgress()
{
    qint64 received = m_finishedBytes;
    qint64 total = m_finishedBytes;
    for (const ItemJob *job : m_scheduler->active()) {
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
    m_scheduler->halt();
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
    const bool keep = error == Aborted && downloading && m_transaction && m_resume.keepsFiles()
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
