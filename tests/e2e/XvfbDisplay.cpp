/*
 * Starts Xvfb as a child process, reads the display number from its standard output and makes the
 * DISPLAY value of it. Failure is not thrown: m_name stays empty and m_error says why, so check
 * isRunning() before using name().
 */
#include "XvfbDisplay.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <sys/prctl.h>
#include <csignal>

namespace {

constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;

} // namespace

XvfbDisplay::XvfbDisplay()
    : m_process(std::make_unique<QProcess>())
{
    // -displayfd: Xvfb chooses a free display and writes its number to the
    // given descriptor (our stdout) once it accepts clients.
    m_process->setStandardErrorFile(QProcess::nullDevice());
    // Should the test be killed, the display goes with it.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"),
                      QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        m_error = QStringLiteral("Xvfb did not start: ") + m_process->errorString();
        return;
    }
    QByteArray out;
    QDeadlineTimer deadline(StartTimeoutMs);
    // Waits for the newline because the digits may arrive in pieces; an Xvfb that exits early ends
    // the wait at once.
    while (!out.contains('\n') && !deadline.hasExpired()
           && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(100);
        out += m_process->readAllStandardOutput();
    }
    const QByteArray number = out.trimmed();
    if (number.isEmpty()) {
        m_error = QStringLiteral("Xvfb reported no display number");
        return;
    }
    m_name = QLatin1Char(':') + QString::fromLatin1(number);
}

XvfbDisplay::~XvfbDisplay()
{
    if (m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    // SIGTERM comes first so that Xvfb can remove its lock file and socket; SIGKILL would leave
    // them behind.
    if (!m_process->waitForFinished(StopTimeoutMs)) {
        m_process->kill();
        m_process->waitForFinished(StopTimeoutMs);
    }
}

bool XvfbDisplay::isRunning() const
{
    // The process alone is not enough: it may run without having reported a display number.
    return !m_name.isEmpty() && m_process->state() == QProcess::Running;
}
