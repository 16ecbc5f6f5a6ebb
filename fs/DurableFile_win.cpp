/*
 * Syncs go through FlushFileBuffers() on a file's handle, opened for the call or borrowed from a
 * QFile. Folders have no such step, so syncFolder() reports success and callers can run the same
 * sequence on each platform.
 */
#include "fs/DurableFile.h"

#include "fs/FsWin_p.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <windows.h>
#include <io.h>

using FsWin::nativePath;

bool DurableFile::syncFile(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    // Flushing needs write access, so a read-only file fails here. The share flags let the open
    // succeed beside other handles that read, write or delete.
    HANDLE file = ::CreateFileW(nativePath(native), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return flushed;
}

bool DurableFile::syncOpenFile(QFile &file)
{
    const int fd = file.handle();
    if (fd < 0)
        return false;
    // The handle still belongs to the QFile's descriptor and must not be closed here.
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) != 0;
}

bool DurableFile::syncFolder(const QString &path)
{
    Q_UNUSED(path);
    return true;
}

bool DurableFile::syncRenamedFile(const QString &path)
{
    return syncFile(path);
}

bool DurableFile::syncsLater()
{
    return false;
}

void DurableFile::startWriteBack(QFile &file, qint64 offset, qint64 length)
{
    Q_UNUSED(file);
    Q_UNUSED(offset);
    Q_UNUSED(length);
}

bool DurableFile::replaceFile(const QString &from, const QString &to)
{
    const QString target = QDir::toNativeSeparators(to);
    // Windows puts no file in the place of a read-only one (rename() on
    // POSIX does): the flag goes first, and comes back if the move fails.
    const DWORD attributes = ::GetFileAttributesW(nativePath(target));
    // A missing target has no attributes to read and counts as not read-only; a folder's flag is
    // left alone.
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
                          && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (readOnly)
        ::SetFileAttributesW(nativePath(target), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not be one step.
    if (::MoveFileExW(nativePath(QDir::toNativeSeparators(from)), nativePath(target),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (readOnly) {
        // Putting the flag back may overwrite the last error, so the move's own is kept for the
        // caller.
        const DWORD error = ::GetLastError();
        ::SetFileAttributesW(nativePath(target), attributes);
        ::SetLastError(error);
    }
    return false;
}
