#pragma once

#include <QString>

#include <atomic>
#include <functional>

// Waits for a program to have ended before its files are replaced. On
// Windows a running program keeps its executable and libraries from being
// moved or removed, so the commit waits for Kolu to exit first; on POSIX
// open files keep nothing from being renamed, and there is nothing to wait for.
class ProgramWatch
{
public:
    // Returns once no process runs the executable `path`: true then, false
    // when `timeoutMs` passed first or `stop` (when given) was set, from any
    // thread. A wait that is needed is logged, and `waiting` (when given) is
    // called before it, on the waiting thread.
    static bool waitUntilGone(const QString &path, int timeoutMs, const std::atomic_bool *stop = nullptr,
                              const std::function<void()> &waiting = {});
};
