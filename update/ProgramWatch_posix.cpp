#include "update/ProgramWatch.h"

// POSIX: open files keep nothing from being renamed; nothing waits.
bool ProgramWatch::waitUntilGone(const QString &path, int timeoutMs, const std::atomic_bool *stop,
                                 const std::function<void()> &waiting)
{
    Q_UNUSED(path);
    Q_UNUSED(timeoutMs);
    Q_UNUSED(stop);
    Q_UNUSED(waiting);
    return true;
}
