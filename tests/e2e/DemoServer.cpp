/*
 * Runs the demo server script as a child process and waits until its port answers. The constructor
 * tries this several times, each time on a newly probed port but with the same QProcess and state
 * folder. When every attempt fails, the object still exists, and m_error holds the reason from the
 * last one. The logs are read from the state folder, so they remain readable after kill().
 */
#include "DemoServer.h"

#include "LoopbackPorts.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <sys/prctl.h>
#include <csignal>

namespace {

// Applies twice in each attempt, to the start of the process and to the answer of the port. With
// the stop timeout, three attempts can wait about 3 * (15 + 15 + 5) = 105 seconds.
constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;
constexpr int StartAttempts = 3;

} // namespace

DemoServer::DemoServer(const QString &releaseFolder, const QString &stateFolder,
                       const QByteArray &rate, const QStringList &options)
    : m_process(std::make_unique<QProcess>())
    , m_state(stateFolder)
    , m_https(options.contains(QStringLiteral("--https")))
{
    const qsizetype host = options.indexOf(QStringLiteral("--host"));
    // Only baseUrl() uses the host kept here; the script gets it through the options, which are
    // passed on whole.
    if (host >= 0)
        m_host = options.value(host + 1);
    // The free port may be taken between probing and binding: try again.
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        if (start(releaseFolder, rate, options))
            return;
    }
}

DemoServer::~DemoServer()
{
    kill();
}

bool DemoServer::start(const QString &releaseFolder, const QByteArray &rate, const QStringList &options)
{
    m_port = LoopbackPorts::unused();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Should the test be killed, the server goes with it (the script becomes nginx).
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    const QStringList arguments{QStringLiteral("--release"), releaseFolder,
                                QStringLiteral("--state"), m_state,
                                QStringLiteral("--port"), QString::number(m_port),
                                QStringLiteral("--rate"), QString::fromLatin1(rate)};
    m_process->start(QStringLiteral(KOLU_DEMO_SERVER), arguments + options);
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        m_error = QStringLiteral("demo-server did not start: ") + m_process->errorString();
        return false;
    }
    QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            m_error = QStringLiteral("demo-server ended: ")
                    + QString::fromLocal8Bit(m_process->readAll()) + errorLogTail();
            return false;
        }
        if (LoopbackPorts::answers(m_port)) {
            // Drops the message of an earlier failed attempt, since isRunning() takes any message
            // as a failure.
            m_error.clear();
            return true;
        }
        QThread::msleep(50);
    }
    m_error = QStringLiteral("demo-server did not answer in time") + errorLogTail();
    // The next attempt starts the same QProcess again, which is not possible while it still runs.
    kill();
    return false;
}

bool DemoServer::isRunning() const
{
    return m_error.isEmpty() && m_process->state() == QProcess::Running;
}

QString DemoServer::baseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"), m_host)
        .arg(m_port);
}

void DemoServer::kill()
{
    // Lets the destructor follow an explicit kill() without effect.
    if (m_process->state() == QProcess::NotRunning)
        return;
    m_process->kill();
    m_process->waitForFinished(StopTimeoutMs);
}

QStringList DemoServer::accessLog() const
{
    QFile log(QDir(m_state).filePath(QStringLiteral("logs/access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

qint64 DemoServer::servedFileBytes(const QStringList &lines)
{
    qint64 bytes = 0;
    for (const QString &line : lines) {
        // Fields count from 0, so "GET /files/a 200 5120" adds 5120. Requests outside /files/ are
        // left out, and a field that is not a number adds 0.
        if (line.startsWith(QLatin1String("GET /files/")))
            bytes += line.section(QLatin1Char(' '), 3, 3).toLongLong();
    }
    return bytes;
}

QString DemoServer::errorLogTail() const
{
    QFile log(QDir(m_state).filePath(QStringLiteral("logs/error.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QStringLiteral("\n") + QString::fromUtf8(log.readAll().right(2000));
}
