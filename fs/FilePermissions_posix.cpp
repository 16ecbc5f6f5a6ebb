#include "fs/FilePermissions.h"

#include "fs/FsPosix_p.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QPair>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t KeptModeBits = FilePermissions::KeptModeBits;
constexpr mode_t NewFileMode = 0666;
constexpr int ProbeAttempts = 16;

// The modes found by newFileModeIn(), by folder (device and inode): a run
// stages thousands of files in one folder, and one probe there does.
QMutex s_newFileModesLock;
QHash<QPair<quint64, quint64>, mode_t> s_newFileModes;

// The mode a file created in `folder` gets: the umask and any default ACL of
// the folder applied to 0666, found by creating one.
bool newFileModeIn(const QString &folder, mode_t *mode)
{
    struct stat folderInfo;
    if (::stat(QFile::encodeName(folder).constData(), &folderInfo) != 0)
        return false;
    const QPair<quint64, quint64> key(quint64(folderInfo.st_dev), quint64(folderInfo.st_ino));
    {
        const QMutexLocker locker(&s_newFileModesLock);
        const auto known = s_newFileModes.constFind(key);
        if (known != s_newFileModes.cend()) {
            *mode = known.value();
            return true;
        }
    }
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
        if (!known)
            return false;
        *mode = info.st_mode & KeptModeBits;
        const QMutexLocker locker(&s_newFileModesLock);
        s_newFileModes.insert(key, *mode);
        return true;
    }
    return false;
}

// The mode `path` is to have: that of `model`, or that of a file newly made
// beside `path` when `model` is empty or gone.
bool modeFor(const QString &path, const QString &model, mode_t *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model))
        return newFileModeIn(FsPosix::folderOf(path), mode);
    struct stat info;
    if (::stat(QFile::encodeName(model).constData(), &info) != 0)
        return false;
    *mode = info.st_mode & KeptModeBits;
    return true;
}

// See FilePermissions::isPrivate().
bool isPrivateInfo(const struct stat &info)
{
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool FilePermissions::permissionsFrom(const QString &model, uint newFileMode, uint *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model)) {
        *mode = newFileMode;
        return true;
    }
    struct stat info;
    if (::stat(QFile::encodeName(model).constData(), &info) != 0)
        return false;
    *mode = info.st_mode & KeptModeBits;
    return true;
}

bool FilePermissions::takePermissionsOf(const QString &path, const QString &model)
{
    mode_t mode = 0;
    return modeFor(path, model, &mode) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool FilePermissions::isPrivate(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return isPrivateInfo(info);
}

bool FilePermissions::isPrivateOpen(qintptr handle)
{
    struct stat info;
    if (::fstat(int(handle), &info) != 0 || S_ISLNK(info.st_mode))
        return false;
    return isPrivateInfo(info);
}
