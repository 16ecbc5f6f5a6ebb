#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QFile;
class QThreadPool;
class WorkerJob;

// The SHA-256 of a file that is being downloaded from its start onwards
// (DownloadRequest::pieceBytes), worked out as its bytes arrive, on a
// pool of threads: when the last byte is in, little is left to hash, where
// hashing a large file after its download would take seconds more. The file
// is read back from the disk (from the system's cache, mostly); only bytes
// that arrived() names are read, and those must not change any more.
class ArrivalDigest : public QObject
{
    Q_OBJECT

public:
    // Work is handed to the pool once this much more has arrived.
    static constexpr qint64 StepBytes = 16 * 1024 * 1024;

    // Reads `file`: one open for reading, or one that it opens by its name.
    // The pool must outlive the object.
    ArrivalDigest(std::unique_ptr<QFile> file, QThreadPool *pool, QObject *parent = nullptr);
    // Stops the work under way and waits for it (a MiB's time at most).
    ~ArrivalDigest() override;

    // The file's first `bytes` are in place for good.
    void arrived(qint64 bytes);
    // The file is whole at `size` bytes: the rest is hashed, then finished().
    void complete(qint64 size);
    // The file is written again from its first byte: what was hashed of it
    // is forgotten (the work under way is stopped and waited for).
    void restart();
    // Once finished(): the digest as lowercase hex; empty when the file
    // could not be read.
    QString digest() const { return m_digest; }
    bool isFinished() const { return m_finished; }

signals:
    void finished();

private:
    struct State;

    void hashMore();
    void workEnded();

    std::shared_ptr<State> m_state;  // one piece of work at a time uses it
    QThreadPool *m_pool = nullptr;
    WorkerJob *m_work = nullptr;     // the piece of work under way
    qint64 m_arrived = 0;
    qint64 m_handedOut = 0;          // the end of the last piece of work
    qint64 m_size = -1;              // known once complete()
    QString m_digest;
    bool m_finished = false;
};
