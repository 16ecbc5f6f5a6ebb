#include "update/LaunchedProgram.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// Without a pidfd (Linux before 5.3, other systems) the child is looked at this often.
constexpr int PollIntervalMs = 50;

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    errno = ENOSYS;
    return -1;
#endif
}

LaunchedProgram::Exit exitOf(const siginfo_t &info)
{
    LaunchedProgram::Exit exit;
    exit.crashed = info.si_code != CLD_EXITED;
    exit.code = quint32(info.si_status);
    return exit;
}

} // namespace

struct LaunchedProgram::Watch
{
    pid_t pid = -1;
    int pidfd = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer *poll = nullptr;
    bool ended = false;

    ~Watch()
    {
        delete notifier;
        delete poll;
        if (pidfd >= 0)
            ::close(pidfd);
    }

    // The child's end, when it has ended: reaped here, once.
    bool reap(Exit *exit)
    {
        siginfo_t info;
        std::memset(&info, 0, sizeof(info));
        const int found = pidfd >= 0 ? ::waitid(idtype_t(P_PIDFD), id_t(pidfd), &info, WEXITED | WNOHANG)
                                     : ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG);
        if (found != 0 || info.si_pid == 0)
            return false;
        *exit = exitOf(info);
        return true;
    }
};

QString LaunchedProgram::Exit::toString() const
{
    if (!crashed)
        return QStringLiteral("exit code %1").arg(code);
    return QStringLiteral("signal %1 (%2)").arg(code).arg(QString::fromLocal8Bit(::strsignal(int(code))));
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
    const QByteArray path = QFile::encodeName(program);
    const QByteArray folder = QFile::encodeName(workingDirectory);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 29)
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
#else
    // Elsewhere the child starts where the updater is, which is Kolu's folder.
    Q_UNUSED(folder);
#endif
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // As a program started on its own: its own session, no signal blocked
    // or ignored that the updater's threads block or ignore.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    ::posix_spawnattr_setflags(&attributes, flags);
    char *const arguments[] = {const_cast<char *>(path.constData()), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.constData(), &actions, &attributes, arguments, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        m_errorString = QString::fromLocal8Bit(::strerror(failed));
        return false;
    }

    m_watch = std::make_unique<Watch>();
    m_watch->pid = pid;
    // The updater's own child, not reaped by anyone else: the pid is its until it is reaped here.
    m_watch->pidfd = openPidfd(pid);
    if (m_watch->pidfd >= 0) {
        ::fcntl(m_watch->pidfd, F_SETFD, FD_CLOEXEC);
        m_watch->notifier = new QSocketNotifier(m_watch->pidfd, QSocketNotifier::Read);
        connect(m_watch->notifier, &QSocketNotifier::activated, this, [this] {
            Exit exit;
            if (m_watch && m_watch->reap(&exit))
                noteEnded(exit);
        });
    } else {
        m_watch->poll = new QTimer;
        m_watch->poll->setInterval(PollIntervalMs);
        connect(m_watch->poll, &QTimer::timeout, this, [this] {
            Exit exit;
            if (m_watch && m_watch->reap(&exit))
                noteEnded(exit);
        });
        m_watch->poll->start();
    }
    return true;
}

bool LaunchedProgram::isRunning() const
{
    return m_watch && !m_watch->ended;
}

void LaunchedProgram::release()
{
    // Once the updater has gone, the child's parent is whoever adopts orphans.
    m_watch.reset();
}

void LaunchedProgram::noteEnded(const Exit &exit)
{
    if (m_watch->notifier)
        m_watch->notifier->setEnabled(false);
    if (m_watch->poll)
        m_watch->poll->stop();
    m_watch->ended = true;
    emit ended(exit);
}
