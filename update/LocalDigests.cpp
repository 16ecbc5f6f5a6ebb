#include "update/LocalDigests.h"

#include "update/Sha256.h"

#include <QFileInfo>
#include <QThread>

LocalDigests::LocalDigests(QObject *parent)
    : QObject(parent)
{
}

LocalDigests::~LocalDigests()
{
    stop();
}

void LocalDigests::start(const QStringList &paths)
{
    if (m_thread)
        return;
    m_thread = QThread::create([this, paths] {
        for (const QString &path : paths) {
            if (m_stopped)
                return;
            if (!m_digests.contains(path) && QFileInfo(path).isFile())
                m_digests.insert(path, Sha256::ofFile(path));
        }
    });
    m_thread->setParent(this);
    connect(m_thread, &QThread::finished, this, [this] {
        if (m_stopped)
            return;
        m_finished = true;
        emit finished();
    });
    m_thread->start();
}

void LocalDigests::stop()
{
    m_stopped = true;
    if (m_thread)
        m_thread->wait();
}

QString LocalDigests::digestOf(const QString &path) const
{
    return m_finished ? m_digests.value(path) : QString();
}
