#include "update/LocalDigests.h"

#include "core/Sha256.h"

#include <QFileInfo>

LocalDigests::LocalDigests(const QStringList &paths, QThreadPool *pool, QObject *parent)
    : WorkerJob(pool, parent)
    , m_found(std::make_shared<QHash<QString, QString>>())
{
    setWork([paths, found = m_found](const std::atomic_bool &stop) {
        for (const QString &path : paths) {
            if (stop)
                return;
            if (found->contains(path) || !QFileInfo(path).isFile())
                continue;
            const QString digest = Sha256::ofFile(path, &stop);
            if (!digest.isEmpty())
                found->insert(path, digest);
        }
    });
}

void LocalDigests::workDone()
{
    m_digests = *m_found;
    emitResult();
}
