#pragma once

#include "core/WorkerJob.h"

#include <QString>

#include <memory>

class StagingFolder;

// Writes a staged file that StagedFileCheck has readied through to the disk,
// on a pool of its own, where the readying only starts the write-back
// (DurableFile::syncsLater()): the wait for the disk comes beside the downloads
// and side by side with the other files' (a pool of SideBySide::SyncThreads
// threads), not at the commit, which then has nothing left to wait for.
// Fails (NotWritten) when the file could not be written through: its bytes
// may not be on the disk, and it must not count.
class StagedFileSync : public WorkerJob
{
    Q_OBJECT

public:
    enum { NotWritten = UserDefinedError };

    // The file `stagedName` of `staging`.
    StagedFileSync(std::shared_ptr<const StagingFolder> staging, const QString &stagedName, QThreadPool *pool,
                   QObject *parent = nullptr);

private:
    void workDone() override;

    QString m_stagedPath;
    std::shared_ptr<bool> m_written;  // set by the work until it returns
};
