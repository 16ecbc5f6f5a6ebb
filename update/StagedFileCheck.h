#pragma once

#include "core/WorkerJob.h"

#include <QString>

#include <memory>

class StagingFolder;

// Checks a file that has arrived in the staging folder, on a worker thread:
// hashes it when its digest is known, and readies it for the disk
// (StagingFolder::prepareSync()) with the permissions it will have in its place
// (those of the file it replaces): where files are synced one by one, it is
// put on the disk here, side by side with the other work, so that the
// commit need not; elsewhere its write-back begins, and StagedFileSync waits
// for it. Fails (DigestMismatch) when the file is not the one expected.
class StagedFileCheck : public WorkerJob
{
    Q_OBJECT

public:
    enum { DigestMismatch = UserDefinedError };

    // `model`: the file whose permissions it takes; `expectedDigest` empty:
    // the content is not checked. `knownDigest`: what the file's digest was
    // found to be as it arrived (DownloadResult::digest); when that is the
    // expected one, the file is not read again.
    // Of the file `stagedName` of `staging`, opened without following a link.
    StagedFileCheck(std::shared_ptr<const StagingFolder> staging, const QString &stagedName, const QString &model,
                    const QString &expectedDigest, QThreadPool *pool, QObject *parent = nullptr,
                    const QString &knownDigest = QString());

    // Whether the file is readied with its permissions (StagingFolder::
    // prepareSync()); known once the job has ended.
    bool synced() const { return m_outcome->synced; }

private:
    struct Outcome
    {
        QString digest;
        bool synced = false;
    };

    void workDone() override;

    QString m_expectedDigest;
    std::shared_ptr<Outcome> m_outcome;  // written by the work until it returns
};
