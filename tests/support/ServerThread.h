#pragma once

#include "HttpTestServer.h"

#include <QThread>

#include <functional>

// An HttpTestServer on a thread of its own, so that it goes on answering
// while the test waits in a blocking call (for a window, for a process).
// Everything that touches the server runs on its thread, through with().
class ServerThread
{
public:
    ServerThread();
    ~ServerThread();
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    // Runs `work` with the server on its thread and returns once it has run.
    void with(const std::function<void(HttpTestServer *)> &work) const;
    QUrl url(const QString &pathAndQuery = QString()) const;

private:
    QThread m_thread;
    QObject *m_context = nullptr;  // lives on m_thread
    HttpTestServer *m_server = nullptr;
};
