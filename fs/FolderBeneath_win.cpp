/*
 * Does the same work on entries beneath a root folder with Win32 calls on full native paths.
 * Before such a call, wayIsClear() reads the attributes of the folders between root and entry, and
 * the method gives up if one is a reparse point. Moves and deletions then run inside patiently(),
 * which repeats them while the file is busy. No folder is ever synced separately here, so
 * `unsynced` stays untouched.
 */
#include "fs/FolderBeneath.h"

#include "fs/BusyFilePatience.h"
#include "fs/RelativePath_p.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <windows.h>

using namespace RelativePath;

namespace {

// Windows also answers ERROR_ACCESS_DENIED for a file whose deletion is still pending, so it
// counts as busy. A lasting refusal is therefore retried too, until the patience runs out.
bool isBusyError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
           || error == ERROR_ACCESS_DENIED;
}

// An empty `relative` names the root without a trailing separator; "C:/data" with "a/b" gives
// "C:\data\a\b".
QString nativeBeneath(const QString &root, const QString &relative)
{
    return QDir::toNativeSeparators(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
}

// Whether every folder on the way to `relative` (with `relative` itself
// when `andLast`) is reached without a reparse point; `obstacle` gets the
// first that is one.
bool wayIsClear(const QString &root, const QString &relative, bool andLast, QString *obstacle)
{
    const QStringList components = componentsOf(relative);
    // For "a/b/c" this checks "a" and "a/b", and "a/b/c" too with `andLast`. For an empty path the
    // count is -1 or 0, so the loop does not run. The root itself is not checked.
    const qsizetype folders = andLast ? components.size() : components.size() - 1;
    for (qsizetype i = 1; i <= folders; ++i) {
        const QString native = nativeBeneath(root, joined(components, i));
        const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(native.utf16()));
        // Any failure to read the attributes ends up here, so true does not promise that the
        // folders exist; the call that follows finds that out.
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return true;  // not there yet: nothing further can be in the way
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (obstacle)
                *obstacle = joined(components, i);
            return false;
        }
    }
    return true;
}

// Runs `operation` until it succeeds, fails for another reason than a busy
// file, or `patience` (when given) runs out.
template <typename Operation>
bool patiently(const QString &path, BusyFilePatience *patience, Operation operation)
{
    for (;;) {
        if (operation())
            return true;
        // The last error must be read before anything else calls into Windows, so `operation`
        // should end with the call that may fail.
        if (!patience || !isBusyError(::GetLastError()) || !patience->waitAgain(path))
            return false;
    }
}

} // namespace

FolderBeneath::Entry FolderBeneath::entryBeneath(const QString &root, const QString &relative)
{
    if (!wayIsClear(root, relative, false, nullptr))
        return Entry::Unreachable;
    const QString native = nativeBeneath(root, relative);
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(native.utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Entry::Missing;
    // Tested before the folder flag, because a junction or a link to a folder carries both.
    // Entry::Other is not used here.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::File;
}

QString FolderBeneath::linkOnTheWay(const QString &root, const QString &relative)
{
    QString obstacle;
    // The answer itself is not needed: `obstacle` stays empty unless a reparse point was met
    // before the last part.
    wayIsClear(root, relative, false, &obstacle);
    return obstacle;
}

bool FolderBeneath::moveBeneath(const QString &root, const QString &from, const QString &to,
                                QSet<QString> *unsynced, BusyFilePatience *patience)
{
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, from, false, nullptr) || !wayIsClear(root, to, false, nullptr)
        || entryBeneath(root, to) != Entry::Missing)
        return false;
    // Without MOVEFILE_REPLACE_EXISTING: a name that appeared in the meantime
    // is never overwritten. Without MOVEFILE_COPY_ALLOWED: a move, never a copy.
    const QString nativeFrom = nativeBeneath(root, from);
    const QString nativeTo = nativeBeneath(root, to);
    // MOVEFILE_WRITE_THROUGH makes the call return only when the move has reached the disk, so no
    // folder is left for the caller to sync.
    return patiently(from, patience, [&] {
        return ::MoveFileExW(reinterpret_cast<const wchar_t *>(nativeFrom.utf16()),
                             reinterpret_cast<const wchar_t *>(nativeTo.utf16()), MOVEFILE_WRITE_THROUGH)
               != 0;
    });
}

bool FolderBeneath::removeBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced,
                                  BusyFilePatience *patience)
{
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, relative, false, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    // Points into the buffer of `native`, which must stay alive and unchanged through all the
    // tries below.
    const wchar_t *path = reinterpret_cast<const wchar_t *>(native.utf16());
    // A read-only file (a replaced file keeps that flag) cannot be deleted as it is.
    const DWORD attributes = ::GetFileAttributesW(path);
    // Clears this one bit and keeps the others: 0x21 (read-only, archive) becomes 0x20.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return patiently(relative, patience, [&] { return ::DeleteFileW(path) != 0; });
}

bool FolderBeneath::makeFolderBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced)
{
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, relative, false, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    // Makes one level only: it fails when the parent is missing or the name is taken.
    return ::CreateDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr) != 0;
}

bool FolderBeneath::removeFolderBeneath(const QString &root, const QString &relative)
{
    // The last part is checked as well, since RemoveDirectoryW would remove a junction or folder
    // link itself and report success. A folder that is not empty is refused.
    if (!wayIsClear(root, relative, true, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    return ::RemoveDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16())) != 0;
}

bool FolderBeneath::syncFoldersBeneath(const QString &root, const QSet<QString> &folders)
{
    Q_UNUSED(root);
    Q_UNUSED(folders);
    // Success, so that code shared between the platforms can call this without a special case.
    return true;
}

QString FolderBeneath::identityBeneath(const QString &root, const QString &relative)
{
    if (!wayIsClear(root, relative, false, nullptr))
        return QString();
    const QString native = nativeBeneath(root, relative);
    // Access 0 is enough to query metadata and asks for no right to read the content.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder, and FILE_FLAG_OPEN_REPARSE_POINT
    // describes a link rather than its target.
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QString();
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!known)
        return QString();
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    const quint64 index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const quint64 size = (quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const quint64 written = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // Volume, file index, size and last write time, to be compared only with other results of this
    // method: the POSIX form has five numbers.
    return QStringLiteral("%1:%2:%3:%4").arg(info.dwVolumeSerialNumber).arg(index).arg(size).arg(written);
}
