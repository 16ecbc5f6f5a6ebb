#pragma once

#include <QObject>
#include <QString>

#include <atomic>

class PatchApplier;
class QThread;

// Applies patches one after the other on a thread of its own, so that the
// downloads of an update run go on meanwhile and the work runs beside them.
// Every job checks the patch, rebuilds the file, checks the result and
// writes it through to the disk; applied() brings the outcome back to the
// queue's thread. The decoder's memory is kept from one job to the next
// while jobs wait, and given back once none does.
class PatchQueue : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        QString oldPath;       // the local file the patch starts from
        QString patchPath;
        QString outputPath;    // where the rebuilt file goes
        QString patchDigest;   // the patch's SHA-256; not checked when empty
        QString resultDigest;  // the SHA-256 the rebuilt file must have
    };

    explicit PatchQueue(QObject *parent = nullptr);
    // Stops as stop() does.
    ~PatchQueue() override;

    // Queues a job; applied() follows with the same `id`.
    void apply(int id, const Job &job);
    // Drops the jobs that wait, stops the one under way (its output goes)
    // and returns once the thread has ended. No applied() follows.
    void stop();

    // Carries one job out on the calling thread; why it failed, empty when
    // the rebuilt file is in place and on the disk.
    static QString carryOut(PatchApplier *applier, const Job &job);

signals:
    void applied(int id, const QString &error);

private:
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;    // lives in m_thread; its events are the jobs
    PatchApplier *m_applier = nullptr;  // used on m_thread only
    std::atomic_bool m_stopped{false};
    std::atomic_int m_waiting{0};  // jobs queued or under way
};
