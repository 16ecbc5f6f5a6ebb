#include "update/ItemJob.h"

#include "download/DownloadControl.h"
#include "fs/DurableFile.h"
#include "update/PatchJob.h"
#include "update/StagedDownload.h"
#include "update/StagedFileCheck.h"
#include "update/StagedFileSync.h"
#include "update/StagingFolder.h"
#include "update/UpdateTransaction.h"

#include <QDebug>

namespace {

// Ends the staged name of a patch while it is fetched.
const char PatchSuffix[] = ".patch";

// Why the file did not arrive, as the run tells it: a transfer fails on
// this side when its bytes could not be written, not because the server or
// the network failed it.
FailureCause causeOf(DownloadError error)
{
    return error == DownloadError::Disk ? FailureCause::Disk : FailureCause::NotArrived;
}

// The download of `url` as the run fetches its files, within `limits`.
DownloadRequest requestFor(const QString &url, const SizeLimits &limits, DownloadPool *pool)
{
    DownloadRequest request;
    request.url = QUrl(url);
    request.limits = limits;
    request.pool = pool;
    return request;
}

} // namespace

ItemJob::ItemJob(const ReleasePlan::Step &step, const Resources &resources, QObject *parent)
    : CompositeJob(parent)
    , m_step(step)
    , m_resources(resources)
    , m_staging(resources.transaction->staging())
{
}

void ItemJob::start()
{
    if (hasSubjobs() || isFinished())
        return;
    if (!m_resume.staged.isEmpty()) {
        m_resumed = true;
        m_stagedName = m_resume.staged;
        m_stagedPath = m_staging->filePath(m_stagedName);
        m_servedSize = m_resume.size;
        if (m_resume.verified) {
            // It arrived whole before: the progress counts it, the check looks again.
            qDebug() << "resumed, already here::" << m_step.item.path;
            m_transferred += m_resume.size;
            check();
            return;
        }
        qDebug() << "resumed::" << m_step.item.path;
        fetchWhole();
        return;
    }
    if (m_stagedName.isEmpty())
        m_stagedName = m_resources.transaction->newStagedName(m_step.target);
    m_stagedPath = m_staging->filePath(m_stagedName);
    if (m_step.action == ReleasePlan::Step::Action::Patch)
        fetchPatch();
    else
        fetchWhole();
}

bool ItemJob::opensAhead(const ReleasePlan::Step &step)
{
    return step.action == ReleasePlan::Step::Action::Fetch;
}

ResumeStore::File ItemJob::resumeState() const
{
    ResumeStore::File state;
    // Only whole files are resumed; a patch is fetched again.
    if (m_step.action == ReleasePlan::Step::Action::Patch && m_resume.staged.isEmpty())
        return state;
    state.path = m_step.item.path;
    state.digest = m_step.digest;
    state.size = fileSize();
    state.staged = m_stagedName;
    state.verified = m_checked;
    if (m_download) {
        state.ranges = m_download->rangesDone();
        state.validator = m_download->validator();
    } else if (!m_checked) {
        state.ranges = m_resume.ranges;
        state.validator = m_resume.validator;
    }
    return state;
}

qint64 ItemJob::fileSize() const
{
    if (m_step.size >= 0)
        return m_step.size;
    // A patch under way says nothing of the file's size.
    if (m_download && m_patchName.isEmpty() && m_download->fileSize() > 0)
        return m_download->fileSize();
    return m_servedSize;
}

qint64 ItemJob::bytesReceived() const
{
    return m_download ? m_download->bytesReceived() : 0;
}

qint64 ItemJob::transferSize() const
{
    return m_download ? m_download->fileSize() : 0;
}

void ItemJob::run(Job *job, void (ItemJob::*next)())
{
    m_next = next;
    addSubjob(job);
    job->start();
}

void ItemJob::subjobFinished(Job *job)
{
    // Let go of and deleted later: it is in the middle of the signal that led here.
    CompositeJob::subjobFinished(job);
    m_ended = job;
    if (job == m_download)
        m_download = nullptr;
    (this->*std::exchange(m_next, nullptr))();
}

Job *ItemJob::takeEnded()
{
    return std::exchange(m_ended, nullptr);
}

void ItemJob::doKill()
{
    killSubjobs();
    m_next = nullptr;
    m_download = nullptr;
    if (!m_patchName.isEmpty())
        m_staging->removeFile(m_patchName);
}

void ItemJob::fetchWhole()
{
    DownloadRequest request = requestFor(m_step.url, SizeLimits::of(m_step.size, m_step.maxSize()), m_resources.pool);
    if (m_step.size >= DigestOnArrivalBytes && !m_step.digest.isEmpty())
        request.digestPool = m_resources.checks;
    if (!m_resume.ranges.isEmpty()) {
        request.resumeRanges = std::exchange(m_resume.ranges, {});
        request.resumeValidator = m_resume.validator;
        request.resumeSize = m_resume.size;
    }
    m_download = StagedDownload::create(request, m_staging, m_stagedName, this);
    connect(m_download, &DownloadControl::RangesDone, this, &ItemJob::resumeStateChanged);
    run(m_download, &ItemJob::wholeFetched);
}

void ItemJob::wholeFetched()
{
    auto *download = static_cast<DownloadControl *>(takeEnded());
    m_transferred += download->fileSize() > 0 ? download->fileSize() : download->bytesReceived();
    if (download->error() != NoError) {
        qWarning() << "download failed::" << m_step.url << download->errorString();
        fail(download->errorString(), causeOf(download->downloadResult().error));
        return;
    }
    emit transferEnded();
    // Whole now: what the answers announced, or else what arrived.
    m_servedSize = download->fileSize() > 0 ? download->fileSize() : download->bytesReceived();
    m_arrivalDigest = download->downloadResult().digest;
    check();
}

void ItemJob::fetchPatch()
{
    m_patchName = m_resources.transaction->newStagedName(m_step.target + QLatin1String(PatchSuffix));
    m_download = StagedDownload::create(
        requestFor(m_step.patchUrl, SizeLimits::of(m_step.patchSize, m_step.maxPatchSize()), m_resources.pool),
        m_staging, m_patchName, this);
    run(m_download, &ItemJob::patchFetched);
}

void ItemJob::patchFetched()
{
    auto *download = static_cast<DownloadControl *>(takeEnded());
    // The patch's bytes travelled, whether it is of use or not.
    m_transferred += download->bytesReceived();
    if (download->error() != NoError) {
        fetchWholeInstead(QStringLiteral("the patch did not arrive: %1").arg(download->errorString()));
        return;
    }
    emit transferEnded();
    const PatchJob::Files files{m_resources.transaction->folder().filePath(m_step.target), m_staging,
                                m_patchName, m_stagedName, m_step.patchDigest, m_step.digest, m_step.size,
                                m_step.maxSize()};
    run(new PatchJob(files, m_resources.patches, this), &ItemJob::patchApplied);
}

void ItemJob::patchApplied()
{
    const Job *patch = takeEnded();
    m_staging->removeFile(m_patchName);
    m_patchName.clear();
    if (patch->error() != NoError) {
        fetchWholeInstead(patch->errorString());
        return;
    }
    qDebug() << "patched::" << m_step.item.path;
    emitResult();
}

void ItemJob::fetchWholeInstead(const QString &reason)
{
    qInfo().noquote() << "patch not used::" << m_step.item.path << reason;
    if (!m_patchName.isEmpty())
        m_staging->removeFile(m_patchName);
    m_patchName.clear();
    fetchWhole();
}

void ItemJob::check()
{
    // The file it replaces lends it its permissions, as at the commit.
    const QString model = m_resources.transaction->folder().filePath(m_step.target);
    run(new StagedFileCheck(m_staging, m_stagedName, model, m_step.digest, m_resources.checks, this,
                            std::exchange(m_arrivalDigest, QString())),
        &ItemJob::checked);
}

void ItemJob::checked()
{
    const auto *check = static_cast<const StagedFileCheck *>(takeEnded());
    if (check->error() != NoError && m_resumed) {
        // What an earlier run left was not what it seemed (a power cut
        // before its bytes reached the disk): the file comes whole, once.
        qWarning().noquote() << "resumed file does not match, fetched again::" << m_step.item.path;
        m_resumed = false;
        m_resume = ResumeStore::File();
        m_servedSize = -1;
        m_staging->removeFile(m_stagedName);
        fetchWhole();
        return;
    }
    if (check->error() != NoError) {
        qWarning() << "sha256 mismatch::" << m_step.item.path;
        if (m_resources.signatureRequired)
            qWarning().noquote() << "untrusted release::" << m_step.item.path
                                 << "does not match the signed index";
        fail(check->errorString(), FailureCause::Mismatch);
        return;
    }
    m_checked = true;
    emit resumeStateChanged();
    if (check->synced() && DurableFile::syncsLater()) {
        // Readied: the wait for the disk follows, beside the other files'.
        if (m_resources.syncs)
            run(new StagedFileSync(m_staging, m_stagedName, m_resources.syncs, this), &ItemJob::writtenThrough);
        else
            emitResult();  // the commit syncs it
        return;
    }
    m_synced = check->synced();
    emitResult();
}

void ItemJob::writtenThrough()
{
    const Job *sync = takeEnded();
    if (sync->error() != NoError) {
        qWarning() << "cannot write::" << m_stagedPath << sync->errorString();
        fail(sync->errorString(), FailureCause::Disk);
        return;
    }
    m_synced = true;
    emitResult();
}

void ItemJob::fail(const QString &reason, FailureCause cause)
{
    m_cause = cause;
    emitResult(ItemFailed, reason);
}
