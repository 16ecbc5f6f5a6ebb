#include "update/DownloadJob.h"

#include "download/DownloadControl.h"

DownloadJob::DownloadJob(const QString &url, const QString &stagedPath, DownloadPool *pool,
                         QObject *parent)
    : Job(parent)
    , m_url(url)
    , m_stagedPath(stagedPath)
    , m_pool(pool)
{
}

void DownloadJob::setLimits(qint64 size, qint64 maxSize)
{
    m_expectedSize = size;
    m_maxSize = size >= 0 ? size : maxSize;
}

void DownloadJob::start()
{
    if (m_control || isFinished())
        return;
    m_control = new DownloadControl(this, m_stagedPath);
    m_control->setPool(m_pool);
    m_control->setFirstRequestBytes(FirstRequestBytes);
    if (m_expectedSize >= 0)
        m_control->setExpectedSize(m_expectedSize);
    if (m_maxSize >= 0)
        m_control->setMaxSize(m_maxSize);
    // The run stages the file itself: no temporary file beside it.
    m_control->setCommitMode(DownloadControl::CommitMode::WriteTarget);
    connect(m_control, &DownloadControl::FileDownloadFinished, this, &DownloadJob::fetched);
    m_control->FetchFile(m_url);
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
    releaseControl();
    if (succeeded)
        emitResult();
    else
        emitResult(DownloadFailed, problem);
}

void DownloadJob::doKill()
{
    if (!m_control)
        return;
    m_control->disconnect(this);
    m_control->abort();
    releaseControl();
}

void DownloadJob::releaseControl()
{
    m_bytesReceived = m_control->bytesReceived();
    m_fileSize = m_control->fileSize();
    // It may be in the middle of the signal that led here.
    m_control->deleteLater();
    m_control = nullptr;
}
