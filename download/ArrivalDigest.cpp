#include "download/ArrivalDigest.h"

#include "fs/DurableFile.h"
#include "core/Sha256.h"
#include "core/WorkerJob.h"

#include <QByteArray>
#include <QFile>

namespace {

// One piece of work of an ArrivalDigest.
class HashWork : public WorkerJob
{
public:
    HashWork(Work work, QThreadPool *pool, QObject *parent)
        : WorkerJob(pool, parent)
    {
        setWork(std::move(work));
    }

private:
    void workDone() override { emitResult(); }
};

} // namespace

struct ArrivalDigest::State
{
    Sha256 hash;
    std::unique_ptr<QFile> file;
    qint64 hashed = 0;
    bool failed = false;

    void hashUpTo(qint64 end, const std::atomic_bool &stop)
    {
        if (failed)
            return;
        if (!file->isOpen() && !file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            failed = true;
            return;
        }
        if (!file->seek(hashed)) {
            failed = true;
            return;
        }
        const qint64 from = hashed;
        QByteArray buffer(Sha256::ReadChunkBytes, Qt::Uninitialized);
        while (hashed < end && !stop) {
            const qint64 read = file->read(buffer.data(), qMin(Sha256::ReadChunkBytes, end - hashed));
            if (read <= 0) {
                failed = true;  // the file is shorter than what arrived says
                return;
            }
            hash.addData(QByteArrayView(buffer.constData(), read));
            hashed += read;
        }
        // What has arrived goes to the disk while the rest travels.
        DurableFile::startWriteBack(*file, from, hashed - from);
    }
};

ArrivalDigest::ArrivalDigest(std::unique_ptr<QFile> file, QThreadPool *pool, QObject *parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
    , m_pool(pool)
{
    m_state->file = std::move(file);
}

ArrivalDigest::~ArrivalDigest()
{
    delete m_work;  // stops its work and waits for it
}

void ArrivalDigest::arrived(qint64 bytes)
{
    if (m_size < 0 && bytes > m_arrived) {
        m_arrived = bytes;
        hashMore();
    }
}

void ArrivalDigest::complete(qint64 size)
{
    if (m_size >= 0 || m_finished)
        return;
    m_size = qMax<qint64>(size, 0);
    m_arrived = m_size;
    hashMore();
}

void ArrivalDigest::restart()
{
    delete std::exchange(m_work, nullptr);  // stops its work and waits for it
    auto fresh = std::make_shared<State>();
    fresh->file = std::move(m_state->file);
    m_state = std::move(fresh);
    m_arrived = 0;
    m_handedOut = 0;
    m_size = -1;
    m_digest.clear();
    m_finished = false;
}

void ArrivalDigest::hashMore()
{
    if (m_work || m_finished)
        return;
    if (m_size >= 0 && m_handedOut >= m_size) {
        // Every piece has ended (the state is this thread's again); the file
        // is let go at once, for whatever comes next to move or remove it.
        m_finished = true;
        m_state->file->close();
        m_digest = m_state->failed || m_state->hashed != m_size ? QString() : m_state->hash.hexResult();
        emit finished();
        return;
    }
    if (m_size < 0 && m_arrived - m_handedOut < StepBytes)
        return;
    const qint64 end = m_arrived;
    m_handedOut = end;
    m_work = new HashWork([state = m_state, end](const std::atomic_bool &stop) { state->hashUpTo(end, stop); },
                          m_pool, this);
    connect(m_work, &WorkerJob::result, this, &ArrivalDigest::workEnded);
    m_work->start();
}

void ArrivalDigest::workEnded()
{
    // It may be in the middle of the signal that led here.
    std::exchange(m_work, nullptr)->deleteLater();
    hashMore();
}
