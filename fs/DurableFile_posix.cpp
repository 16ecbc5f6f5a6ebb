/*
 * Syncs go through fsync() on a descriptor: the path versions open one for the call, while
 * syncOpenFile() borrows the QFile's and leaves it open. A rename is made to last by syncing the
 * folder that holds the new name.
 */
#include "fs/DurableFile.h"

#include "fs/FsPosix_p.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

} // namespace

bool DurableFile::syncFile(const QString &path)
{
    return syncDescriptorOf(path, O_RDONLY);
}

bool DurableFile::syncOpenFile(QFile &file)
{
    const int fd = file.handle();
    if (fd < 0)
        return false;
    // fsync() reaches only what was written to the descriptor: bytes still in the QFile's own
    // buffer must be flushed before.
    return ::fsync(fd) == 0;
}

bool DurableFile::syncFolder(const QString &path)
{
    return syncDescriptorOf(path, O_RDONLY | O_DIRECTORY);
}

bool DurableFile::syncRenamedFile(const QString &path)
{
    return syncFolder(FsPosix::folderOf(path));
}

bool DurableFile::replaceFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Only Linux has sync_file_range(): elsewhere a file is written through at once.
#ifdef Q_OS_LINUX

bool DurableFile::syncsLater()
{
    return true;
}

void DurableFile::startWriteBack(QFile &file, qint64 offset, qint64 length)
{
    const int fd = file.handle();
    // A length of 0 would mean up to the end of the file, so it is kept out. The result is
    // ignored, as this is only a head start and the later sync reports failures.
    if (fd >= 0 && offset >= 0 && length > 0)
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

#else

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

#endif
