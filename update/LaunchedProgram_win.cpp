/*
 * Starts a program apart from the updater's console and learns of its end through the process
 * handle, which Windows signals when the process exits. start() creates the Watch that owns this
 * handle and a notifier on it; when the notifier fires in the event loop, the exit code is read
 * and goes through noteEnded() to ended(). The Watch outlasts the program until release() or
 * destruction, and start() refuses another program while it exists.
 */
#include "update/LaunchedProgram.h"

#include <QDir>
#include <QWinEventNotifier>

#include <windows.h>

#include <string>

namespace {

// Exit codes from here up are NTSTATUS error values: an exception ended
// the process (0xC0000005, an access violation; 0xC0000409, a fail-fast).
constexpr quint32 FirstExceptionCode = 0xC0000000u;

QString systemMessage(DWORD error)
{
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, hence the cast below and LocalFree() after the copy.
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                                   : QStringLiteral("error %1").arg(error);
    ::LocalFree(text);
    return message;
}

} // namespace

struct LaunchedProgram::Watch
{
    HANDLE process = nullptr;
    QWinEventNotifier *notifier = nullptr;
    bool ended = false;

    ~Watch()
    {
        // The notifier waits on the handle, so it goes before the handle is closed.
        delete notifier;
        if (process)
            ::CloseHandle(process);
    }
};

QString LaunchedProgram::Exit::toString() const
{
    if (!crashed)
        return QStringLiteral("exit code %1").arg(code);
    // Only the digits are put in upper case, so the prefix stays "0x".
    return QStringLiteral("exception 0x%1").arg(QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0')));
}

LaunchedProgram::LaunchedProgram(QObject *parent)
    : QObject(parent)
{
}

LaunchedProgram::~LaunchedProgram() = default;

bool LaunchedProgram::start(const QString &program, const QString &workingDirectory)
{
    if (m_watch)
        return false;
    const QString application = QDir::toNativeSeparators(program);
    const QString folder = QDir::toNativeSeparators(workingDirectory);
    // The command line names the program alone, quoted, as its first argument.
    std::wstring commandLine = L"\"" + application.toStdWString() + L"\"";
    STARTUPINFOW startup;
    ::ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    ::ZeroMemory(&info, sizeof(info));
    // No handle of the updater's goes with it, and no console: a program of its own.
    if (!::CreateProcessW(reinterpret_cast<const wchar_t *>(application.utf16()), commandLine.data(), nullptr,
                          nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, nullptr,
                          reinterpret_cast<const wchar_t *>(folder.utf16()), &startup, &info)) {
        m_errorString = systemMessage(::GetLastError());
        return false;
    }
    ::CloseHandle(info.hThread);
    m_watch = std::make_unique<Watch>();
    // The Watch owns the process handle from here; closing it later does not end the process.
    m_watch->process = info.hProcess;
    m_watch->notifier = new QWinEventNotifier(info.hProcess);
    connect(m_watch->notifier, &QWinEventNotifier::activated, this, [this] {
        DWORD code = 0;
        if (!m_watch || !::GetExitCodeProcess(m_watch->process, &code) || code == STILL_ACTIVE)
            return;
        Exit exit;
        exit.code = quint32(code);
        // 0xC0000005 counts as a crash, exit code 3 does not.
        exit.crashed = exit.code >= FirstExceptionCode;
        noteEnded(exit);
    });
    return true;
}

bool LaunchedProgram::isRunning() const
{
    return m_watch && !m_watch->ended;
}

void LaunchedProgram::release()
{
    m_watch.reset();
}

void LaunchedProgram::noteEnded(const Exit &exit)
{
    m_watch->notifier->setEnabled(false);
    // Set before the signal, so that a slot that asks isRunning() already gets false.
    m_watch->ended = true;
    emit ended(exit);
}
