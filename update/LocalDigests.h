#pragma once

#include "core/WorkerJob.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

// The SHA-256 of local files, worked out on a worker thread: an update run
// has them hashed while it tests the download server, so that the files it
// need not fetch, and those a patch applies to, are known as soon as the
// test has passed. It ends without an error; a file that cannot be read has
// no digest.
class LocalDigests : public WorkerJob
{
    Q_OBJECT

public:
    LocalDigests(const QStringList &paths, QThreadPool *pool, QObject *parent = nullptr);

    // Path -> lowercase hex digest of every path given that names a readable
    // file; empty before the job has ended.
    QHash<QString, QString> digests() const { return m_digests; }

private:
    void workDone() override;

    std::shared_ptr<QHash<QString, QString>> m_found;  // written by the work until it returns
    QHash<QString, QString> m_digests;
};
