#include "LoopbackPorts.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace LoopbackPorts {

quint16 unused()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool answers(quint16 port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(timeoutMs);
}

} // namespace LoopbackPorts
