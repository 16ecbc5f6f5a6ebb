#include "update/FsUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

#ifdef Q_OS_WIN

const wchar_t *nativePath(const QString &native)
{
    return reinterpret_cast<const wchar_t *>(native.utf16());
}

// The permissions `path` is to have: the read-only flag of `model`, or
// those of a new file (writable) when `model` is empty or gone.
QFile::Permissions permissionsFor(const QString &path, const QString &model)
{
    if (!model.isEmpty() && QFileInfo::exists(model))
        return QFile::permissions(model);
    return QFile::permissions(path) | QFile::WriteOwner | QFile::WriteUser;
}

#else

// The mode bits that a replaced file hands on to the file that replaces it:
// not setuid and setgid, as the new file may belong to another user.
constexpr mode_t KeptModeBits = 01777;
constexpr mode_t NewFileMode = 0666;
constexpr int ProbeAttempts = 16;

bool syncDescriptorOf(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Some file systems cannot sync a folder (EINVAL): there is nothing more to do then.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

// The mode a file created in `folder` gets: the umask and any default ACL of
// the folder applied to 0666, found by creating one.
bool newFileModeIn(const QString &folder, mode_t *mode)
{
    for (int attempt = 0; attempt < ProbeAttempts; ++attempt) {
        const QByteArray probe = QFile::encodeName(
            folder + QStringLiteral("/.mode-probe-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                           QLatin1Char('0')));
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        struct stat info;
        const bool known = ::fstat(fd, &info) == 0;
        ::close(fd);
        ::unlink(probe.constData());
        *mode = info.st_mode & KeptModeBits;
        return known;
    }
    return false;
}

// The mode `path` is to have: that of `model`, or that of a file newly made
// beside `path` when `model` is empty or gone.
bool modeFor(const QString &path, const QString &model, mode_t *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model))
        return newFileModeIn(folderOf(path), mode);
    struct stat info;
    if (::stat(QFile::encodeName(model).constData(), &info) != 0)
        return false;
    *mode = info.st_mode & KeptModeBits;
    return true;
}

#endif

// Syncs the folders an operation changed, or leaves them to the caller.
bool changedFolders(const QSet<QString> &folders, QSet<QString> *unsynced)
{
    if (unsynced) {
        unsynced->unite(folders);
        return true;
    }
    return FsUtil::syncFolders(folders);
}

} // namespace

bool FsUtil::syncFile(const QString &path)
{
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = ::CreateFileW(nativePath(native), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return flushed;
#else
    return syncDescriptorOf(path, O_RDONLY);
#endif
}

bool FsUtil::syncFolder(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    return syncDescriptorOf(path, O_RDONLY | O_DIRECTORY);
#endif
}

bool FsUtil::moveFile(const QString &from, const QString &to, QSet<QString> *unsynced)
{
    if (exists(to))
        return false;
#ifdef Q_OS_WIN
    Q_UNUSED(unsynced);
    // Without MOVEFILE_REPLACE_EXISTING: a name that appeared in the meantime
    // is never overwritten. Without MOVEFILE_COPY_ALLOWED: a move, never a copy.
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    return ::MoveFileExW(nativePath(nativeFrom), nativePath(nativeTo), MOVEFILE_WRITE_THROUGH) != 0;
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    return changedFolders({folderOf(to), folderOf(from)}, unsynced);
#endif
}

bool FsUtil::removeFile(const QString &path, QSet<QString> *unsynced)
{
#ifdef Q_OS_WIN
    Q_UNUSED(unsynced);
    // A read-only file (a replaced file keeps that flag) cannot be deleted as it is.
    const QString native = QDir::toNativeSeparators(path);
    const DWORD attributes = ::GetFileAttributesW(nativePath(native));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(nativePath(native), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return ::DeleteFileW(nativePath(native)) != 0;
#else
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return false;
    return changedFolders({folderOf(path)}, unsynced);
#endif
}

bool FsUtil::makeFolder(const QString &path, QSet<QString> *unsynced)
{
    return QDir().mkdir(path) && changedFolders({folderOf(path)}, unsynced);
}

bool FsUtil::syncFolders(const QSet<QString> &folders)
{
    bool synced = true;
    for (const QString &folder : folders)
        synced = syncFolder(folder) && synced;
    return synced;
}

bool FsUtil::removeFolder(const QString &path)
{
    return QDir().rmdir(path) && syncFolder(folderOf(path));
}

bool FsUtil::takePermissionsOf(const QString &path, const QString &model)
{
#ifdef Q_OS_WIN
    return QFile::setPermissions(path, permissionsFor(path, model));
#else
    mode_t mode = 0;
    return modeFor(path, model, &mode) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
#endif
}

bool FsUtil::syncWithPermissionsOf(const QString &path, const QString &model, bool synced)
{
#ifdef Q_OS_WIN
    // Syncing opens the file for writing, which a read-only file refuses: sync first.
    const QFile::Permissions permissions = permissionsFor(path, model);
    if (synced && QFile::permissions(path) == permissions)
        return true;
    return syncFile(path) && QFile::setPermissions(path, permissions);
#else
    mode_t mode = 0;
    if (!modeFor(path, model, &mode))
        return false;
    struct stat current;
    if (synced && ::stat(QFile::encodeName(path).constData(), &current) == 0
        && (current.st_mode & KeptModeBits) == mode)
        return true;
    // Opened before the mode changes, so that even a mode without read
    // permission is synced; the mode reaches the disk with the content.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return done;
#endif
}

bool FsUtil::replaceFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    return ::MoveFileExW(nativePath(QDir::toNativeSeparators(from)), nativePath(QDir::toNativeSeparators(to)),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

bool FsUtil::exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool FsUtil::isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}
