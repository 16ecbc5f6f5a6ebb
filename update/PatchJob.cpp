#include "update/PatchJob.h"

#include "update/FsUtil.h"
#include "update/Sha256.h"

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
    if (!files.patchDigest.isEmpty() && Sha256::ofFile(files.patchPath, stop) != files.patchDigest)
        return QStringLiteral("the patch's sha256 differs from the manifest's");
    applier->setCancelFlag(stop);
    applier->setOutputSize(files.resultSize, files.maxResultSize);
    if (!applier->apply(files.oldPath, files.patchPath, files.outputPath))
        return applier->errorString();
    if (applier->resultDigest() != files.resultDigest) {
        QFile::remove(files.outputPath);
        return QStringLiteral("the patched file's sha256 differs from the manifest's");
    }
    // Where files are synced one by one: on the disk now, while the
    // downloads go on, rather than at the commit.
    if (!FsUtil::syncsLater())
        FsUtil::syncFile(files.outputPath);
    return QString();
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
