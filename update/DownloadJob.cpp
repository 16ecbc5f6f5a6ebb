#include "update/DownloadJob.h"

#include "download/DownloadControl.h"
#include "update/ArrivalDigest.h"
#include "update/StagingFolder.h"

#include <QDebug>
#include <QFile>
#include <QMetaObject>

DownloadJob::DownloadJob(const QString &url, std::shared_ptr<const StagingFolder> staging,
                         const QString &stagedName, DownloadPool *pool, QObject *parent)
    : Job(parent)
    , m_url(url)
    , m_staging(std::move(staging))
    , m_stagedName(stagedName)
    , m_pool(pool)
{
}

QString DownloadJob::stagedPath() const
{
    return m_staging->filePath(m_stagedName);
}

void DownloadJob::setLimits(qint64 size, qint64 maxSize)
{
    m_expectedSize = size;
    m_maxSize = size >= 0 ? size : maxSize;
}

void DownloadJob::setResumeFrom(const QList<ResumeStore::Range> &ranges, const QByteArray &validator, qint64 size)
{
    m_ranges = ranges;
    m_validator = validator;
    m_resumeSize = size;
}

QList<ResumeStore::Range> DownloadJob::rangesDone() const
{
    if (!m_control)
        return m_ranges;
    QList<ResumeStore::Range> ranges;
    const QList<DownloadControl::Range> done = m_control->rangesDone();
    for (const DownloadControl::Range &range : done)
        ranges.append({range.first, range.last});
    return ranges;
}

QByteArray DownloadJob::validator() const
{
    return m_control ? m_control->validator() : m_validator;
}

void DownloadJob::start()
{
    if (m_control || isFinished())
        return;
    bool resume = !m_ranges.isEmpty() && m_resumeSize >= 0;
    // A resumed file keeps what it holds; any other is written from empty.
    auto target = std::make_unique<QFile>();
    QString problem;
    if (resume && !m_staging->openFile(target.get(), m_stagedName, StagingFolder::Access::Write, &problem)) {
        // What is there is no file of the run's own to go on with: it comes whole.
        qInfo().noquote() << "resume refused::" << m_url << problem;
        resume = false;
        m_ranges.clear();
        m_validator.clear();
        m_resumeSize = -1;
        m_staging->removeFile(m_stagedName);
    }
    if (!resume && !m_staging->openFile(target.get(), m_stagedName, StagingFolder::Access::Rewrite, &problem)) {
        failLater(QStringLiteral("Cannot write %1: %2").arg(stagedPath(), problem));
        return;
    }
    std::unique_ptr<QFile> reader;
    if (m_digestPool) {
        reader = std::make_unique<QFile>();
        if (!m_staging->openFile(reader.get(), m_stagedName, StagingFolder::Access::Read, &problem)) {
            target.reset();  // closed before it goes (Windows removes no file that is open)
            failLater(QStringLiteral("Cannot read %1: %2").arg(stagedPath(), problem));
            return;
        }
    }
    m_control = new DownloadControl(this, stagedPath());
    m_control->setPool(m_pool);
    m_control->setFirstRequestBytes(FirstRequestBytes);
    if (m_expectedSize >= 0)
        m_control->setExpectedSize(m_expectedSize);
    if (m_maxSize >= 0)
        m_control->setMaxSize(m_maxSize);
    if (resume) {
        QList<DownloadControl::Range> done;
        for (const ResumeStore::Range &range : std::as_const(m_ranges))
            done.append({range.first, range.second});
        m_control->setResumeFrom(done, m_validator, m_resumeSize);
    }
    connect(m_control, &DownloadControl::RangesDone, this, &DownloadJob::rangesDoneChanged);
    if (m_digestPool) {
        delete m_arrivalDigest;
        m_arrivalDigest = new ArrivalDigest(std::move(reader), m_digestPool, this);
        m_control->setPieceBytes(PieceBytes);
        connect(m_control, &DownloadControl::RangesDone, this, &DownloadJob::noteArrival);
    }
    // The run stages the file itself: no temporary file beside it.
    m_control->setCommitMode(DownloadControl::CommitMode::WriteTarget);
    m_control->setTargetFile(target.release());
    connect(m_control, &DownloadControl::FileDownloadFinished, this, &DownloadJob::fetched);
    m_control->FetchFile(m_url);
    m_resumed = m_control->resumed();
}

qint64 DownloadJob::bytesReceived() const
{
    return m_control ? m_control->bytesReceived() : m_bytesReceived;
}

qint64 DownloadJob::fileSize() const
{
    return m_control ? m_control->fileSize() : m_fileSize;
}

void DownloadJob::fetched()
{
    if (!m_control)
        return;
    const bool succeeded = m_control->succeeded();
    const QString problem = m_control->errorString();
    const bool changed = m_control->fileChanged();
    releaseControl();
    // The control leaves a file it was handed to its caller, who closes its
    // own before (Windows removes no file that is open).
    if (!succeeded) {
        delete std::exchange(m_arrivalDigest, nullptr);
        m_staging->removeFile(m_stagedName);
    }
    if (!succeeded && changed && m_resumed) {
        // The file on the server is not the one the bytes kept came from:
        // it comes whole again, once.
        qInfo().noquote() << "resume refused::" << m_url << problem;
        m_resumed = false;
        m_ranges.clear();
        m_validator.clear();
        m_resumeSize = -1;
        start();
        return;
    }
    if (succeeded && m_arrivalDigest) {
        // The last bytes are hashed before the job ends.
        connect(m_arrivalDigest, &ArrivalDigest::finished, this, &DownloadJob::digestFinished);
        m_arrivalDigest->complete(m_staging->entry(m_stagedName).size);
        return;
    }
    delete std::exchange(m_arrivalDigest, nullptr);
    if (succeeded)
        emitResult();
    else
        emitResult(DownloadFailed, problem);
}

void DownloadJob::noteArrival()
{
    if (!m_control || !m_arrivalDigest)
        return;
    const QList<DownloadControl::Range> done = m_control->rangesDone();
    if (!done.isEmpty() && done.first().first == 0)
        m_arrivalDigest->arrived(done.first().last + 1);
}

void DownloadJob::digestFinished()
{
    m_digest = m_arrivalDigest->digest();
    // It may be in the middle of the signal that led here.
    std::exchange(m_arrivalDigest, nullptr)->deleteLater();
    emitResult();
}

void DownloadJob::doKill()
{
    delete std::exchange(m_arrivalDigest, nullptr);  // stops its work
    if (!m_control)
        return;
    m_control->disconnect(this);
    // What arrived stays in the staged file for a later run (the run
    // removes its staging folder when it keeps nothing for later).
    m_control->abort(true);
    releaseControl();
}

void DownloadJob::failLater(const QString &problem)
{
    qWarning().noquote() << "Download failed:" << problem;
    m_staging->removeFile(m_stagedName);
    QMetaObject::invokeMethod(
        this, [this, problem] { emitResult(DownloadFailed, problem); }, Qt::QueuedConnection);
}

void DownloadJob::releaseControl()
{
    m_bytesReceived = m_control->bytesReceived();
    m_fileSize = m_control->fileSize();
    m_ranges = rangesDone();
    m_validator = m_control->validator();
    // It may be in the middle of the signal that led here.
    m_control->deleteLater();
    m_control = nullptr;
}
