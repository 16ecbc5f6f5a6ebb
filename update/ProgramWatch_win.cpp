#include "update/ProgramWatch.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <windows.h>
#include <tlhelp32.h>

namespace {

// A wait for a process is cut into slices of this at most.
constexpr int WaitSliceMs = 50;

// The handles of the processes that run `path`, to wait on.
QList<HANDLE> processesRunning(const QString &path)
{
    QList<HANDLE> found;
    const QString wanted = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    const QString name = QFileInfo(path).fileName();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (QString::fromWCharArray(entry.szExeFile).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 4];
        DWORD length = DWORD(sizeof(image) / sizeof(image[0]));
        if (::QueryFullProcessImageNameW(process, 0, image, &length)
            && QString::fromWCharArray(image, int(length)).compare(wanted, Qt::CaseInsensitive) == 0)
            found.append(process);
        else
            ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

} // namespace

bool ProgramWatch::waitUntilGone(const QString &path, int timeoutMs, const std::atomic_bool *stop,
                                 const std::function<void()> &waiting)
{
    const QDeadlineTimer deadline(timeoutMs);
    bool gone = true;
    const QList<HANDLE> processes = processesRunning(path);
    if (!processes.isEmpty()) {
        qInfo() << "running, waiting for it to exit::" << path;
        if (waiting)
            waiting();
    }
    for (HANDLE process : processes) {
        // In short slices, so that a stop is seen soon.
        DWORD waited = WAIT_TIMEOUT;
        while (gone && waited == WAIT_TIMEOUT) {
            if (stop && *stop) {
                gone = false;
                break;
            }
            const qint64 left = qMax<qint64>(0, deadline.remainingTime());
            waited = ::WaitForSingleObject(process, DWORD(qMin<qint64>(left, WaitSliceMs)));
            if (waited == WAIT_TIMEOUT && left <= WaitSliceMs)
                gone = false;
        }
        if (waited != WAIT_OBJECT_0)
            gone = false;
        ::CloseHandle(process);
    }
    return gone;
}
