#include "update/PatchJob.h"

#include "fs/DurableFile.h"
#include "core/Sha256.h"
#include "update/StagingFolder.h"

#include <QFile>

namespace {

// One patch fewer waits for the decoder; the last gives its memory back.
void patchLeft(PatchQueue::Decoder *decoder)
{
    if (--decoder->waiting == 0)
        decoder->applier.releaseMemory();
}

} // namespace

PatchJob::PatchJob(const Files &files, PatchQueue *queue, QObject *parent)
    : WorkerJob(queue->thread(), parent)
    , m_decoder(queue->decoder())
    , m_problem(std::make_shared<QString>())
{
    setWork([files, decoder = m_decoder, problem = m_problem](const std::atomic_bool &stop) {
        *problem = carryOut(&decoder->applier, files, &stop);
        patchLeft(decoder.get());
    });
}

void PatchJob::start()
{
    if (!isFinished())
        ++m_decoder->waiting;
    WorkerJob::start();
}

QString PatchJob::carryOut(PatchApplier *applier, const Files &files, const std::atomic_bool *stop)
{
    QFile patch;
    if (!files.staging->openFile(&patch, files.patchName, StagingFolder::Access::Read))
        return QStringLiteral("cannot read the patch");
    if (!files.patchDigest.isEmpty() && (Sha256::ofDevice(patch, stop) != files.patchDigest || !patch.seek(0)))
        return QStringLiteral("the patch's sha256 differs from the manifest's");
    QFile output;
    QString problem;
    if (!files.staging->openFile(&output, files.outputName, StagingFolder::Access::Rewrite, &problem))
        return QStringLiteral("cannot write the patched file: %1").arg(problem);
    applier->setCancelFlag(stop);
    applier->setOutputSize(files.resultSize, files.maxResultSize);
    const bool applied = applier->apply(files.oldPath, patch, output);
    if (applied && applier->resultDigest() != files.resultDigest)
        problem = QStringLiteral("the patched file's sha256 differs from the manifest's");
    else if (!applied)
        problem = applier->errorString();
    // Where files are synced one by one: on the disk now, while the
    // downloads go on, rather than at the commit.
    else if (!DurableFile::syncsLater())
        DurableFile::syncOpenFile(output);
    output.close();
    if (!problem.isEmpty())
        files.staging->removeFile(files.outputName);
    return problem;
}

void PatchJob::workDone()
{
    if (m_problem->isEmpty())
        emitResult();
    else
        emitResult(PatchFailed, *m_problem);
}

void PatchJob::workDropped()
{
    patchLeft(m_decoder.get());
}
