#include "update/PatchQueue.h"

#include "update/FsUtil.h"
#include "update/PatchApplier.h"
#include "update/Sha256.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>

PatchQueue::PatchQueue(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread(this))
    , m_worker(new QObject)
    , m_applier(new PatchApplier)
{
    m_applier->setCancelFlag(&m_stopped);
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

PatchQueue::~PatchQueue()
{
    stop();
    delete m_worker;
    delete m_applier;
}

void PatchQueue::apply(int id, const Job &job)
{
    if (m_stopped)
        return;
    PatchApplier *applier = m_applier;
    ++m_waiting;
    QMetaObject::invokeMethod(
        m_worker,
        [this, applier, id, job] {
            if (m_stopped)
                return;
            const QString error = carryOut(applier, job);
            if (--m_waiting == 0)
                applier->releaseMemory();
            if (m_stopped)
                return;
            // Posted to this object's thread; dropped should it be gone by then.
            QMetaObject::invokeMethod(
                this, [this, id, error] { if (!m_stopped) emit applied(id, error); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void PatchQueue::stop()
{
    m_stopped = true;
    m_thread->quit();
    m_thread->wait();
}

QString PatchQueue::carryOut(PatchApplier *applier, const Job &job)
{
    if (!job.patchDigest.isEmpty() && Sha256::ofFile(job.patchPath) != job.patchDigest)
        return QStringLiteral("the patch's sha256 differs from the manifest's");
    if (!applier->apply(job.oldPath, job.patchPath, job.outputPath))
        return applier->errorString();
    if (applier->resultDigest() != job.resultDigest) {
        QFile::remove(job.outputPath);
        return QStringLiteral("the patched file's sha256 differs from the manifest's");
    }
    // On the disk now, while the downloads go on, rather than at the commit.
    FsUtil::syncFile(job.outputPath);
    return QString();
}
