#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

class QThread;

// The SHA-256 of local files, worked out on a thread of its own: an update
// run has them hashed while it tests the download server, so that the
// files it need not fetch, and those a patch applies to, are known as soon
// as the test has passed.
class LocalDigests : public QObject
{
    Q_OBJECT

public:
    explicit LocalDigests(QObject *parent = nullptr);
    // Stops as stop() does.
    ~LocalDigests() override;

    // Hashes every path that names a file (once each); finished() follows.
    void start(const QStringList &paths);
    // Gives up after the file under way; no finished() follows.
    void stop();

    bool isFinished() const { return m_finished; }
    // The digest of a path given to start(); empty when it names no
    // readable file, or before finished().
    QString digestOf(const QString &path) const;

signals:
    void finished();

private:
    QThread *m_thread = nullptr;
    QHash<QString, QString> m_digests;  // written by m_thread until it ends
    std::atomic_bool m_stopped{false};
    bool m_finished = false;
};
