#include "update/StagedFileSync.h"

#include "update/FsUtil.h"

StagedFileSync::StagedFileSync(const QString &stagedPath, QThreadPool *pool, QObject *parent)
    : WorkerJob(pool, parent)
    , m_stagedPath(stagedPath)
    , m_written(std::make_shared<bool>(false))
{
    setWork([stagedPath, written = m_written](const std::atomic_bool &stop) {
        if (!stop)
            *written = FsUtil::syncFile(stagedPath);
    });
}

void StagedFileSync::workDone()
{
    if (*m_written)
        emitResult();
    else
        emitResult(NotWritten, QStringLiteral("cannot write %1 to the disk").arg(m_stagedPath));
}
