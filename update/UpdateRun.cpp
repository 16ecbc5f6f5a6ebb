#include "update/UpdateRun.h"

#include "download/DownloadControl.h"
#include "download/DownloadPool.h"
#include "update/FsUtil.h"
#include "update/LocalDigests.h"
#include "update/PatchQueue.h"
#include "update/ReleaseIndexFetch.h"
#include "update/Sha256.h"
#include "update/UpdateTransaction.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QMetaObject>
#include <QTextStream>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QUrl>

namespace {

const char ServerFailureMarker[] = "Bad Request (Invalid Hostname)";
// Removed from the application folder at the start of every run.
const char RegistryTool[] = "reg.exe";
// The speed is measured over this much of the recent past.
constexpr qint64 SpeedWindowMs = 3000;
// Ends the staged name of a patch while it is fetched.
const char PatchSuffix[] = ".patch";

// What the worker thread found out about a staged file.
struct Checked
{
    QString digest;       // empty when not hashed
    bool synced = false;  // on the disk with its permissions
};

QString sha256Of(const QString &path)
{
    return Sha256::ofFile(path);
}

} // namespace

UpdateRun::UpdateRun(const Manifest &manifest, const QString &appDir, QObject *parent)
    : QObject(parent)
    , m_manifest(manifest)
    , m_items(manifest.items())
    , m_states(m_items.size())
    , m_appDir(QDir(appDir).absolutePath())
    , m_pool(new DownloadPool)
    , m_progressTimer(new QTimer(this))
{
    m_checks.setMaxThreadCount(1);
    // Many files share the connections: the last of the work goes out in
    // pieces that keep them all busy to the end.
    m_pool->setSharingOut(true);
    m_progressTimer->setInterval(ProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &UpdateRun::reportProgress);
}

UpdateRun::~UpdateRun()
{
    // Before the transaction takes the staging folder away.
    stopWork();
    // Its connections may be in the middle of a signal that led here.
    m_pool->deleteLater();
}

void UpdateRun::setVersionRecorder(VersionRecorder recorder)
{
    m_recordVersion = std::move(recorder);
}

void UpdateRun::setMaxConnections(int count)
{
    m_pool->setMaxConnections(count);
}

void UpdateRun::setReleaseKey(const QByteArray &publicKey)
{
    m_releaseKey = publicKey.trimmed();
}

QStringList UpdateRun::readTextLines(const QString &path)
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream stream(&file);
    while (!stream.atEnd())
        lines.append(stream.readLine());
    return lines;
}

QString UpdateRun::expectedDigest(const QString &path) const
{
    // With a key the signed index alone tells; the manifest's own digests
    // travel unsigned in the same reply as the lists.
    if (requiresSignature())
        return m_index.digestOf(path);
    const QString indexed = m_index.digestOf(path);
    return indexed.isEmpty() ? m_manifest.digestOf(path) : indexed;
}

void UpdateRun::start()
{
    if (m_phase != Phase::Idle)
        return;
    m_phase = Phase::TestingServer;
    QMetaObject::invokeMethod(this, &UpdateRun::begin, Qt::QueuedConnection);
}

void UpdateRun::abort()
{
    finish(Aborted, QStringLiteral("the run was stopped"));
}

DownloadControl *UpdateRun::newControl(const QString &stagedPath)
{
    auto *control = new DownloadControl(this, stagedPath);
    control->setPool(m_pool);
    control->setFirstRequestBytes(FirstRequestBytes);
    control->setCommitMode(DownloadControl::CommitMode::WriteTarget);
    return control;
}

void UpdateRun::begin()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (requiresSignature() && m_manifest.signedIndex.isEmpty()) {
        refuseRelease(QStringLiteral("the manifest names no signed index"));
        return;
    }
    m_clock.start();
    m_transaction = std::make_unique<UpdateTransaction>(m_appDir);
    if (!m_transaction->isValid()) {
        qWarning() << "cannot stage in::" << m_appDir;
        finish(StagingFailed, QStringLiteral("cannot make a staging folder in %1").arg(m_appDir));
        return;
    }
    hashLocalFiles();
    // The files follow the test file at once: their connections open while it travels.
    const int downloads = int(m_manifest.updateList.size() + m_manifest.regList.size());
    m_pool->warmUp(QUrl(m_manifest.server), qMin(m_pool->maxConnections(), downloads + 1));
    if (m_manifest.testFile.isEmpty()) {
        checkTestFile();  // nothing to test the server with: the check passes
        return;
    }
    m_testTarget = Manifest::downloadTarget(m_manifest.testFile);
    qDebug() << "localfilepath::" << QDir(m_appDir).filePath(m_testTarget);
    m_testStaged = m_transaction->newStagedPath(m_testTarget);
    m_testDownload = newControl(m_testStaged);
    connect(m_testDownload, &DownloadControl::FileDownloadFinished, this, &UpdateRun::checkTestFile);
    m_testDownload->FetchFile(m_manifest.urlOf(m_manifest.testFile));
}

void UpdateRun::hashLocalFiles()
{
    QStringList paths;
    // Without a digest from the manifest or a signed index no local file can
    // be known to be current, nor be the one a patch applies to.
    const bool digestsComing = !m_manifest.sha256.isEmpty() || !m_manifest.signedIndex.isEmpty();
    for (const Manifest::Item &item : std::as_const(m_items)) {
        const QString target = Manifest::downloadTarget(item.path);
        if (digestsComing && item.kind == Manifest::Item::Kind::Download && !target.isEmpty())
            paths.append(m_transaction->targetPath(target));
    }
    m_localDigests = new LocalDigests(this);
    m_localDigests->start(paths);
}

void UpdateRun::checkTestFile()
{
    if (m_phase != Phase::TestingServer)
        return;
    bool arrived = false;
    if (m_testDownload) {
        arrived = m_testDownload->succeeded();
        m_finishedBytes += m_testDownload->bytesReceived();
        m_testDownload->deleteLater();
        m_testDownload = nullptr;
    }
    // A test file that did not arrive or is empty counts as passed.
    const QStringList lines = arrived ? readTextLines(m_testStaged) : QStringList();
    if (!lines.isEmpty() && lines.first().contains(QLatin1String(ServerFailureMarker))) {
        finish(ServerTestFailed, QStringLiteral("the test file reports a server error"));
        return;
    }
    if (arrived)
        m_transaction->replace(m_testTarget, m_testStaged);
    m_testArrived = arrived;
    fetchIndex();
}

void UpdateRun::fetchIndex()
{
    if (m_manifest.signedIndex.isEmpty()) {
        releaseTrusted();
        return;
    }
    m_indexFetch = new ReleaseIndexFetch(m_manifest.urlOf(m_manifest.signedIndex), m_releaseKey,
                                         m_manifest.newVersion, m_pool, m_transaction.get(), this);
    connect(m_indexFetch, &ReleaseIndexFetch::finished, this, &UpdateRun::indexFetched);
    m_indexFetch->start();
}

void UpdateRun::indexFetched()
{
    ReleaseIndexFetch *fetch = std::exchange(m_indexFetch, nullptr);
    if (!fetch || m_phase != Phase::TestingServer)
        return;
    fetch->deleteLater();
    if (!fetch->succeeded()) {
        refuseRelease(fetch->errorString());
        return;
    }
    m_index = fetch->index();
    qDebug() << "signed index::" << m_index.size() << "files";
    const QString mismatch = testFileMismatch();
    if (!mismatch.isEmpty()) {
        refuseRelease(mismatch);
        return;
    }
    releaseTrusted();
}

// Why the test file that arrived may not be installed; empty when it may.
QString UpdateRun::testFileMismatch() const
{
    if (!m_testArrived)
        return QString();
    const QString digest = expectedDigest(m_manifest.testFile);
    if (digest.isEmpty())
        return requiresSignature() ? QStringLiteral("the index does not list %1").arg(m_manifest.testFile)
                                   : QString();
    if (sha256Of(m_testStaged) != digest)
        return QStringLiteral("%1 does not match its digest").arg(m_manifest.testFile);
    return QString();
}

void UpdateRun::refuseRelease(const QString &reason)
{
    qWarning().noquote() << "untrusted release::" << reason;
    finish(UntrustedRelease, reason);
}

void UpdateRun::releaseTrusted()
{
    emit serverTested();
    downloadFiles();
}

void UpdateRun::downloadFiles()
{
    if (m_phase != Phase::TestingServer)
        return;
    if (!m_localDigests->isFinished()) {
        connect(m_localDigests, &LocalDigests::finished, this, &UpdateRun::downloadFiles,
                Qt::SingleShotConnection);
        return;
    }
    qDebug() << "updatelist size::" << m_manifest.updateList.size();
    const QString registryTool = QDir(m_appDir).filePath(QLatin1String(RegistryTool));
    if (QFile::exists(registryTool))
        QFile::remove(registryTool);

    m_phase = Phase::Running;
    for (int i = 0; i < m_items.size() && m_phase == Phase::Running; ++i)
        prepareItem(i);
    if (m_phase != Phase::Running)
        return;
    m_progressTimer->start();
    startMore();
    advanceCursor();
}

void UpdateRun::prepareItem(int index)
{
    const Manifest::Item &item = m_items.at(index);
    ItemState &state = m_states[index];
    if (item.kind == Manifest::Item::Kind::Delete) {
        qDebug() << " delpath::" << m_appDir + QDir::separator() + item.path;
        state.target = UpdateTransaction::insidePath(item.path);
        if (state.target.isEmpty() || !m_transaction->canRemove(state.target)) {
            qWarning() << "cannot remove::" << item.path;
            noteFailure(index, QStringLiteral("cannot remove %1").arg(item.path));
            return;
        }
        state.state = State::Done;
        return;
    }
    state.target = Manifest::downloadTarget(item.path);
    if (!state.target.isEmpty())
        qDebug() << "localfilepath::" << QDir(m_appDir).filePath(state.target);
    if (state.target.isEmpty() || !m_transaction->canReplace(state.target)) {
        qWarning() << "cannot write::" << item.path;
        noteFailure(index, QStringLiteral("cannot write %1").arg(item.path));
        return;
    }
    const QString digest = expectedDigest(item.path);
    if (digest.isEmpty() && requiresSignature()) {
        qWarning().noquote() << "untrusted release:: the index does not list" << item.path;
        noteFailure(index, QStringLiteral("not in the signed index"));
        return;
    }
    const QString local = m_transaction->targetPath(state.target);
    const QString localDigest = QFileInfo(local).isFile() ? m_localDigests->digestOf(local) : QString();
    if (!digest.isEmpty() && localDigest == digest) {
        qDebug() << "unchanged::" << item.path;
        state.unchanged = true;
        state.state = State::Done;
        return;
    }
    choosePatch(index, localDigest);
}

void UpdateRun::choosePatch(int index, const QString &localDigest)
{
    const QString path = m_items.at(index).path;
    const Manifest::Patch patch = m_manifest.patchOf(path);
    if (!patch.isValid())
        return;
    QString reason;
    if (expectedDigest(path).isEmpty())
        reason = QStringLiteral("no digest to check the patched file against");
    else if (localDigest.isEmpty())
        reason = QStringLiteral("no local file to apply it to");
    else if (patch.from != localDigest)
        reason = QStringLiteral("the local file is not the one it applies to");
    if (!reason.isEmpty()) {
        qInfo().noquote() << "patch not used::" << path << reason;
        return;
    }
    m_states[index].patch = patch;
}

void UpdateRun::checkStagedFile(int index, bool hash)
{
    const QString path = m_states.at(index).staged;
    // The file it replaces lends it its permissions, as at the commit.
    const QString model = m_transaction->targetPath(m_states.at(index).target);
    auto *watcher = new QFutureWatcher<Checked>(this);
    connect(watcher, &QFutureWatcher<Checked>::finished, this, [this, watcher, index] {
        watcher->deleteLater();
        const Checked checked = watcher->result();
        stagedFileChecked(index, checked.digest, checked.synced);
    });
    watcher->setFuture(QtConcurrent::run(&m_checks, [path, model, hash] {
        Checked checked;
        checked.digest = hash ? sha256Of(path) : QString();
        checked.synced = FsUtil::syncWithPermissionsOf(path, model);
        return checked;
    }));
}

void UpdateRun::startMore()
{
    // Only the items from the first that waits on need a look.
    while (m_firstWaiting < m_states.size() && m_states.at(m_firstWaiting).state != State::Waiting)
        ++m_firstWaiting;
    for (int i = m_firstWaiting; i < m_items.size() && m_running < MaxFilesInFlight; ++i) {
        if (m_firstFailure >= 0 && i >= m_firstFailure)
            break;
        ItemState &state = m_states[i];
        if (state.state != State::Waiting)
            continue;
        state.state = State::Running;
        ++m_running;
        state.staged = m_transaction->newStagedPath(state.target);
        if (state.patch.isValid()) {
            fetchPatch(i);
            continue;
        }
        const QString url = m_manifest.urlOf(m_items.at(i).path);
        state.control = newControl(state.staged);
        connect(state.control, &DownloadControl::FileDownloadFinished, this,
                [this, i] { itemDownloaded(i); });
        state.control->FetchFile(url);
    }
}

DownloadControl *UpdateRun::takeFinishedControl(int index)
{
    ItemState &state = m_states[index];
    DownloadControl *control = std::exchange(state.control, nullptr);
    if (!control || state.state != State::Running)
        return nullptr;
    --m_running;
    control->deleteLater();
    return control;
}

void UpdateRun::itemDownloaded(int index)
{
    ItemState &state = m_states[index];
    DownloadControl *control = takeFinishedControl(index);
    if (!control)
        return;
    state.bytes = control->fileSize() > 0 ? control->fileSize() : control->bytesReceived();
    m_finishedBytes += state.bytes;
    if (!control->succeeded()) {
        const QString path = m_items.at(index).path;
        qWarning() << "download failed::" << m_manifest.urlOf(path) << control->errorString();
        noteFailure(index, control->errorString());
        advanceCursor();
        return;
    }
    // Checked, and on the disk now while the other files travel, rather than
    // all at the commit, which must have them there.
    state.state = State::Verifying;
    const bool hash = !expectedDigest(m_items.at(index).path).isEmpty();
    checkStagedFile(index, hash);
    startMore();
}

void UpdateRun::stagedFileChecked(int index, const QString &digest, bool synced)
{
    ItemState &state = m_states[index];
    if (m_phase != Phase::Running || state.state != State::Verifying)
        return;
    state.synced = synced;
    const QString path = m_items.at(index).path;
    const QString expected = expectedDigest(path);
    if (!expected.isEmpty() && digest != expected) {
        qWarning() << "sha256 mismatch::" << path;
        if (requiresSignature())
            qWarning().noquote() << "untrusted release::" << path << "does not match the signed index";
        noteFailure(index, QStringLiteral("sha256 mismatch"));
    } else {
        state.state = State::Done;
    }
    advanceCursor();
}

void UpdateRun::fetchPatch(int index)
{
    ItemState &state = m_states[index];
    state.patchFile = m_transaction->newStagedPath(state.target + QLatin1String(PatchSuffix));
    state.control = newControl(state.patchFile);
    connect(state.control, &DownloadControl::FileDownloadFinished, this,
            [this, index] { patchDownloaded(index); });
    state.control->FetchFile(m_manifest.urlOf(state.patch.path));
}

void UpdateRun::patchDownloaded(int index)
{
    ItemState &state = m_states[index];
    DownloadControl *control = takeFinishedControl(index);
    if (!control)
        return;
    // The patch's bytes travelled, whether it is of use or not.
    m_finishedBytes += control->bytesReceived();
    if (!control->succeeded()) {
        fetchWholeInstead(index, QStringLiteral("the patch did not arrive: %1").arg(control->errorString()));
        return;
    }
    if (!m_patchQueue) {
        m_patchQueue = new PatchQueue(this);
        connect(m_patchQueue, &PatchQueue::applied, this, &UpdateRun::patchApplied);
    }
    const QString path = m_items.at(index).path;
    m_patchQueue->apply(index, {m_transaction->targetPath(state.target), state.patchFile, state.staged,
                                expectedDigest(state.patch.path), expectedDigest(path)});
    startMore();
}

void UpdateRun::patchApplied(int index, const QString &error)
{
    ItemState &state = m_states[index];
    if (state.state != State::Running || state.control)
        return;
    QFile::remove(state.patchFile);
    if (!error.isEmpty()) {
        fetchWholeInstead(index, error);
        return;
    }
    qDebug() << "patched::" << m_items.at(index).path;
    state.state = State::Done;
    advanceCursor();
}

void UpdateRun::fetchWholeInstead(int index, const QString &reason)
{
    ItemState &state = m_states[index];
    qInfo().noquote() << "patch not used::" << m_items.at(index).path << reason;
    QFile::remove(state.patchFile);
    state.patch = Manifest::Patch();
    state.state = State::Waiting;
    m_firstWaiting = qMin(m_firstWaiting, index);
    startMore();
}

void UpdateRun::noteFailure(int index, const QString &reason)
{
    m_states[index].state = State::Failed;
    if (m_firstFailure >= 0 && m_firstFailure < index)
        return;
    m_firstFailure = index;
    m_errorString = QStringLiteral("%1: %2").arg(m_items.at(index).path, reason);
    // Items after it are of no use any more; those before it still finish,
    // so that the list reads as if the items were taken one by one.
    for (int i = index + 1; i < m_states.size(); ++i)
        stopItem(i);
}

void UpdateRun::stopItem(int index)
{
    ItemState &state = m_states[index];
    if (DownloadControl *control = std::exchange(state.control, nullptr)) {
        control->disconnect(this);
        control->abort();
        control->deleteLater();
        --m_running;
    }
    if (state.state != State::Done && state.state != State::Failed)
        state.state = State::Stopped;
}

void UpdateRun::stopWork()
{
    for (int i = 0; i < m_states.size(); ++i)
        stopItem(i);
    if (m_patchQueue)
        m_patchQueue->stop();
    if (m_localDigests)
        m_localDigests->stop();
    if (DownloadControl *test = std::exchange(m_testDownload, nullptr)) {
        test->disconnect(this);
        test->abort();
        test->deleteLater();
    }
    if (ReleaseIndexFetch *fetch = std::exchange(m_indexFetch, nullptr)) {
        fetch->disconnect(this);
        delete fetch;  // stops its downloads before the staging folder goes
    }
    // No check may still read a staged file when the staging folder goes.
    m_checks.waitForDone();
}

void UpdateRun::advanceCursor()
{
    while (m_phase == Phase::Running && m_cursor < m_items.size()) {
        const int index = m_cursor;
        ItemState &state = m_states[index];
        if (m_items.at(index).kind == Manifest::Item::Kind::Download && !state.startReported) {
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
    QHash<int, int> itemOfStep;
    for (int i = 0; i < m_items.size(); ++i) {
        const ItemState &state = m_states.at(i);
        if (m_items.at(i).kind == Manifest::Item::Kind::Delete)
            itemOfStep.insert(m_transaction->remove(state.target), i);
        else if (!state.unchanged)
            itemOfStep.insert(m_transaction->replace(state.target, state.staged, state.synced), i);
    }
    m_transaction->setNewVersion(m_manifest.newVersion);
    if (!m_transaction->commit()) {
        const int index = itemOfStep.value(m_transaction->failedStep(), -1);
        emit commitFailed(index);
        finish(CommitFailed, QStringLiteral("the files could not take their places"));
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
    for (const ItemState &state : std::as_const(m_states)) {
        if (!state.control)
            continue;
        received += state.control->bytesReceived();
        total += state.control->fileSize();
    }
    const qint64 now = m_clock.isValid() ? m_clock.elapsed() : 0;
    m_samples.append({now, received});
    while (m_samples.size() > 2 && now - m_samples.at(1).first >= SpeedWindowMs)
        m_samples.removeFirst();
    const qint64 span = now - m_samples.first().first;
    const qint64 speed = span > 0 ? (received - m_samples.first().second) * 1000 / span : 0;
    emit transferProgress(received, qMax(total, received), speed);

    if (m_phase == Phase::Running && m_cursor < m_states.size()) {
        const DownloadControl *control = m_states.at(m_cursor).control;
        if (control && control->fileSize() > 0) {
            const int percent = int(control->bytesReceived() * 100 / control->fileSize());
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
    m_phase = Phase::Finished;
    m_error = error;
    if (error == NoError)
        m_errorString.clear();
    else if (m_errorString.isEmpty() || error != ItemFailed)
        m_errorString = text;
    m_progressTimer->stop();
    stopWork();
    // Without a commit the transaction puts the folder back as it goes.
    m_transaction.reset();
    if (error != NoError)
        qWarning().noquote() << "update run failed::" << m_errorString;
    emit result(this);
}
