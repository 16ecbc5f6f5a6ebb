#include "ServerThread.h"

#include <QMetaObject>

ServerThread::ServerThread()
    : m_context(new QObject)
{
    m_context->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(m_context, [this] { m_server = new HttpTestServer; },
                              Qt::BlockingQueuedConnection);
}

ServerThread::~ServerThread()
{
    QMetaObject::invokeMethod(m_context, [this] {
        delete m_server;
        delete m_context;
    }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void ServerThread::with(const std::function<void(HttpTestServer *)> &work) const
{
    QMetaObject::invokeMethod(m_context, [this, &work] { work(m_server); }, Qt::BlockingQueuedConnection);
}

QUrl ServerThread::url(const QString &pathAndQuery) const
{
    QUrl found;
    with([&](HttpTestServer *server) { found = server->url(pathAndQuery); });
    return found;
}
