#include "NginxServer.h"

#include "LoopbackPorts.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int StartAttempts = 3;
constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 5000;

bool runningAsRoot()
{
#ifdef Q_OS_UNIX
    return ::geteuid() == 0;
#else
    return false;
#endif
}

QByteArray configText(const QString &folder, const QString &rootFolder, quint16 port,
                      const QByteArray &serverDirectives, bool https)
{
    const QByteArray dir = QFile::encodeName(folder);
    QByteArray conf;
    // As root, nginx would hand its workers to "nobody", who cannot read a
    // private temporary folder.
    if (runningAsRoot())
        conf += "user root;\n";
    conf += "worker_processes 1;\n"
            "error_log " + dir + "/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "    access_log " + dir + "/access.log;\n"
            "    client_body_temp_path " + dir + "/client_body;\n"
            "    proxy_temp_path " + dir + "/proxy;\n"
            "    fastcgi_temp_path " + dir + "/fastcgi;\n"
            "    uwsgi_temp_path " + dir + "/uwsgi;\n"
            "    scgi_temp_path " + dir + "/scgi;\n"
            "    default_type application/octet-stream;\n"
            "    sendfile on;\n"
            "    keepalive_requests 10000;\n"
            "    server {\n"
            "        listen 127.0.0.1:" + QByteArray::number(port) + (https ? " ssl" : "") + ";\n"
            "        server_name localhost;\n"
            "        root " + QFile::encodeName(QDir(rootFolder).absolutePath()) + ";\n"
            "        " + serverDirectives + "\n"
            "    }\n"
            "}\n";
    return conf;
}

} // namespace

NginxServer::NginxServer(const QString &rootFolder, const QByteArray &serverDirectives, bool https)
    : m_dir(std::make_unique<QTemporaryDir>())
    , m_https(https)
{
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        if (start(rootFolder, serverDirectives))
            return;
    }
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString NginxServer::errorString() const
{
    return isRunning() ? QString() : m_error;
}

QUrl NginxServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_port)
                    .arg(path));
}

QString NginxServer::configFolder() const
{
    return m_dir->path();
}

bool NginxServer::start(const QString &rootFolder, const QByteArray &serverDirectives)
{
    stop();
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                         {QStringLiteral("/usr/sbin"),
                                                          QStringLiteral("/usr/local/sbin")});
    if (nginx.isEmpty()) {
        m_error = QStringLiteral("nginx is not installed");
        return false;
    }
    m_port = LoopbackPorts::unused();
    const QString folder = m_dir->path();
    const QString confPath = folder + QStringLiteral("/nginx.conf");
    QFile conf(confPath);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || conf.write(configText(folder, rootFolder, m_port, serverDirectives, m_https)) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(confPath);
        return false;
    }
    conf.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(nginx, {QStringLiteral("-p"), folder,
                             QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                             QStringLiteral("-c"), confPath,
                             QStringLiteral("-g"),
                             QStringLiteral("daemon off; pid %1/nginx.pid;").arg(folder)});
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(nginx, m_process->errorString());
        return false;
    }
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running)
            break;
        if (LoopbackPorts::answers(m_port))
            return true;
        QThread::msleep(20);
    }
    QFile log(folder + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("nginx did not answer on port %1: %2 %3")
                  .arg(m_port)
                  .arg(QString::fromLocal8Bit(m_process->readAll()),
                       QString::fromLocal8Bit(log.readAll().right(2000)));
    stop();
    return false;
}

void NginxServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();  // SIGTERM: fast shutdown of master and workers
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(StopTimeoutMs);
        }
    }
    m_process.reset();
}
