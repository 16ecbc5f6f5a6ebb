/*
 * Both checks ask about the link as well, since QFileInfo's exists() and isDir() follow links.
 */
#include "fs/DurableFile.h"

#include <QFileInfo>

bool DurableFile::exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool DurableFile::isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}
