/*
 * Syncs one staged file on a pool thread and turns the flag the work leaves behind into the job's
 * result.
 */
#include "update/StagedFileSync.h"

#include "update/StagingFolder.h"

StagedFileSync::StagedFileSync(std::shared_ptr<const StagingFolder> staging, const QString &stagedName,
                               QThreadPool *pool, QObject *parent)
    : WorkerJob(pool, parent)
    , m_stagedPath(staging->filePath(stagedName))
    , m_written(std::make_shared<bool>(false))
{
    // The work shares ownership of the folder and the flag, so neither depends on this object's
    // lifetime.
    setWork([staging = std::move(staging), stagedName, written = m_written](const std::atomic_bool &stop) {
        if (!stop)
            *written = staging->syncFile(stagedName);
    });
}

void StagedFileSync::workDone()
{
    if (*m_written)
        emitResult();
    else
        emitResult(NotWritten, QStringLiteral("cannot write %1 to the disk").arg(m_stagedPath));
}
