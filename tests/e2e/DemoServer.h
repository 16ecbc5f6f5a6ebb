#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

// The project's demo update server (scripts/demo-server: nginx in one
// process on a free 127.0.0.1 port) publishing a release folder. The
// constructor returns once the port answers; kill() takes the server away at
// once, as a crash or a pulled cable would; the destructor stops it.
class DemoServer
{
public:
    // `rate` is the per-connection limit of the download area ("0": none);
    // `options` go to scripts/demo-server as they are ("--unsigned", "--https
    // CERT KEY", ...).
    DemoServer(const QString &releaseFolder, const QString &stateFolder,
               const QByteArray &rate = QByteArrayLiteral("0"), const QStringList &options = {});
    ~DemoServer();

    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    bool isRunning() const;
    QString errorString() const { return m_error; }
    QString baseUrl() const;

    void kill();

    // One line per finished request: method, target, status, bytes, "range".
    QStringList accessLog() const;
    // The bytes sent of the release's files in such lines.
    static qint64 servedFileBytes(const QStringList &lines);

private:
    bool start(const QString &releaseFolder, const QByteArray &rate, const QStringList &options);
    QString errorLogTail() const;

    std::unique_ptr<QProcess> m_process;
    QString m_state;
    quint16 m_port = 0;
    QString m_host = QStringLiteral("127.0.0.1");
    bool m_https = false;
    QString m_error;
};
