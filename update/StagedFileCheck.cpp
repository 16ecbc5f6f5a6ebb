#include "update/StagedFileCheck.h"

#include "core/Sha256.h"
#include "update/StagingFolder.h"

#include <QFile>

StagedFileCheck::StagedFileCheck(std::shared_ptr<const StagingFolder> staging, const QString &stagedName,
                                 const QString &model, const QString &expectedDigest, QThreadPool *pool,
                                 QObject *parent, const QString &knownDigest)
    : WorkerJob(pool, parent)
    , m_expectedDigest(expectedDigest)
    , m_outcome(std::make_shared<Outcome>())
{
    // A digest found on arrival that is not the expected one is not taken
    // on trust either: the file is read again.
    const bool hash = !expectedDigest.isEmpty() && knownDigest != expectedDigest;
    m_outcome->digest = knownDigest;
    setWork([staging = std::move(staging), stagedName, model, hash, outcome = m_outcome](const std::atomic_bool &stop) {
        // Opened once for both.
        QFile file;
        if (!staging->openFile(&file, stagedName, StagingFolder::Access::Sync)) {
            outcome->digest.clear();
            return;
        }
        if (hash)
            outcome->digest = Sha256::ofDevice(file, &stop);
        if (!stop)
            outcome->synced = staging->prepareSync(file, model);
    });
}

void StagedFileCheck::workDone()
{
    if (!m_expectedDigest.isEmpty() && m_outcome->digest != m_expectedDigest)
        emitResult(DigestMismatch, QStringLiteral("sha256 mismatch"));
    else
        emitResult();
}
