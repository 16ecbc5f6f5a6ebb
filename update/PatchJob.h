#pragma once

#include "update/PatchQueue.h"
#include "core/WorkerJob.h"

#include <QString>

#include <memory>

class StagingFolder;

// Applies one patch on the thread of a PatchQueue: checks the patch's
// digest, rebuilds the file from its old version, checks the result's digest
// and writes it through to the disk. Fails (error() PatchFailed) with the
// reason when any of that does not work out; the output is then gone.
class PatchJob : public WorkerJob
{
    Q_OBJECT

public:
    enum { PatchFailed = UserDefinedError };

    struct Files
    {
        QString oldPath;       // the local file the patch starts from
        std::shared_ptr<const StagingFolder> staging;  // holds the patch and the output
        QString patchName;
        QString outputName;    // where the rebuilt file goes
        QString patchDigest;   // the patch's SHA-256; not checked when empty
        QString resultDigest;  // the SHA-256 the rebuilt file must have
        qint64 resultSize = -1;     // the size it must have; -1: unknown
        qint64 maxResultSize = -1;  // the most it may have when its size is unknown; -1: no bound
    };

    // The queue must outlive the job.
    PatchJob(const Files &files, PatchQueue *queue, QObject *parent = nullptr);

    void start() override;

    // Carries the patch out on the calling thread; why it failed, empty when
    // the rebuilt file is in place and on the disk.
    static QString carryOut(PatchApplier *applier, const Files &files, const std::atomic_bool *stop);

private:
    void workDone() override;
    void workDropped() override;

    std::shared_ptr<PatchQueue::Decoder> m_decoder;
    std::shared_ptr<QString> m_problem;  // written by the work until it returns
};
