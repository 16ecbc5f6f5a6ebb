/*
 * Looks up, moves, removes, creates and syncs entries beneath a root folder by way of folder
 * descriptors, so that no link below the root is followed on the way to an entry. A relative path
 * is split into parent and name: openParentBeneath() walks to the parent, and an *at() call then
 * acts on the bare name inside it. While a KeptFolders object for the root lives, the walk takes
 * descriptors from its table and adds new ones, which is why a removed folder must also leave that
 * table. A change ends with a sync of the parent folders, done at once or left to the caller
 * through `unsynced`.
 */
#include "fs/FolderBeneath.h"

#include "fs/BusyFilePatience.h"
#include "fs/FsPosix_p.h"
#include "fs/KeptFolders_p.h"
#include "fs/RelativePath_p.h"
#include "fs/SideBySide.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

using FsPosix::Descriptor;
using namespace RelativePath;

namespace {

bool isBusyError(int error)
{
    return error == EBUSY || error == ETXTBSY;
}

// The folder `relative` beneath `root`, opened one folder after the other
// without following a link; not open when that fails. `obstacle` gets the
// first folder on the way that is a link (and only that). While a
// KeptFolders object of the root lives, the folders on the way are kept and
// the walk begins at the deepest one kept.
Descriptor openFolderBeneath(const QString &root, const QString &relative, QString *obstacle = nullptr)
{
    KeptFolders::Data *kept = KeptFolders::Data::of(root);
    if (kept && isClean(relative)) {
        // The folder itself is kept most of the time: no walk, no splitting.
        const auto found = kept->folders.constFind(relative);
        // The result is only borrowed, so it must not be used after the table drops this entry.
        if (found != kept->folders.cend())
            return Descriptor::borrowed(found.value());
    }
    const QStringList components = componentsOf(relative);
    Descriptor folder;
    qsizetype reached = -1;  // components of the folder in hand
    // Tries the longest prefix first. With "a/b/c" wanted and only "a" kept, the lookups for 3 and
    // 2 components miss, 1 hits, and the walk below opens just "b" and "c".
    for (qsizetype i = components.size(); kept && i >= 0 && reached < 0; --i) {
        const auto found = kept->folders.constFind(joined(components, i));
        if (found != kept->folders.cend()) {
            folder = Descriptor::borrowed(found.value());
            reached = i;
        }
    }
    const auto keep = [&](Descriptor &descriptor, qsizetype count) {
        // Once the table is full the descriptor stays owned, and closes itself when the walk moves
        // on or the caller is done with it.
        if (kept && descriptor.isOpen() && kept->folders.size() < KeptFolders::MaxFolders)
            kept->folders.insert(joined(components, count), descriptor.lend());
    };
    if (reached < 0) {
        // Opened without O_NOFOLLOW, unlike the folders below it: the root itself may be a link.
        // It is kept under the empty path.
        folder = Descriptor(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        keep(folder, 0);
        reached = 0;
    }
    for (qsizetype i = reached; i < components.size() && folder.isOpen(); ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        Descriptor next(::openat(folder.fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // O_NOFOLLOW with O_DIRECTORY can report a link as either error, but ENOTDIR also stands
        // for a plain file, so the entry itself is examined before it is named as a link.
        if (!next.isOpen() && (errno == ELOOP || errno == ENOTDIR) && obstacle) {
            struct stat info;
            if (::fstatat(folder.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                *obstacle = joined(components, i + 1);
        }
        // Must come before the move: lend() turns `next` into a borrowed descriptor, so that the
        // following step does not close what the table now holds.
        keep(next, i + 1);
        folder = std::move(next);
    }
    return folder;
}

// Forgets the kept folder `relative` and those beneath it, once it is gone.
void forgetKeptFolder(const QString &root, const QString &relative)
{
    KeptFolders::Data *kept = KeptFolders::Data::of(root);
    if (!kept)
        return;
    // The slash keeps siblings apart: forgetting "a/b" drops "a/b/c" but not "a/bc".
    const QString beneath = relative + QLatin1Char('/');
    for (auto folder = kept->folders.begin(); folder != kept->folders.end();) {
        if (folder.key() == relative || folder.key().startsWith(beneath)) {
            // A descriptor found in `lent` is closed by its holder; closing it here too could hit
            // an unrelated file that has since been given the same number.
            if (!kept->lent.remove(folder.value()))
                ::close(folder.value());
            folder = kept->folders.erase(folder);
        } else {
            ++folder;
        }
    }
}

// The folder that holds `relative`, opened as openFolderBeneath() does, and
// the name of `relative` in it.
Descriptor openParentBeneath(const QString &root, const QString &relative, QByteArray *name)
{
    *name = QFile::encodeName(nameOf(relative));
    return openFolderBeneath(root, parentOf(relative));
}

// `operation` returns 0 on success, otherwise it must leave its reason in errno, which is read
// straight after. Without `patience` there is a single try.
template <typename Operation>
bool patiently(const QString &path, BusyFilePatience *patience, Operation operation)
{
    for (;;) {
        if (operation() == 0)
            return true;
        if (!patience || !isBusyError(errno) || !patience->waitAgain(path))
            return false;
    }
}

// Syncs the folders an operation changed, or leaves them to the caller.
bool changedFolders(const QString &root, const QSet<QString> &folders, QSet<QString> *unsynced)
{
    if (unsynced) {
        unsynced->unite(folders);
        return true;
    }
    return FolderBeneath::syncFoldersBeneath(root, folders);
}

} // namespace

// ENOENT means Missing whether the entry or a folder before it is absent. A link or a plain file
// in the place of a folder on the way gives Unreachable, while a link as the last part is reported
// as Link.
FolderBeneath::Entry FolderBeneath::entryBeneath(const QString &root, const QString &relative)
{
    QByteArray name;
    const Descriptor parent = openParentBeneath(root, relative, &name);
    if (!parent.isOpen())
        return errno == ENOENT ? Entry::Missing : Entry::Unreachable;
    struct stat info;
    if (::fstatat(parent.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::Missing : Entry::Unreachable;
    if (S_ISLNK(info.st_mode))
        return Entry::Link;
    if (S_ISDIR(info.st_mode))
        return Entry::Folder;
    return S_ISREG(info.st_mode) ? Entry::File : Entry::Other;
}

// Only the folders before the last part are looked at. The result is empty when none of them is a
// link, and also when the walk ends early at a missing folder.
QString FolderBeneath::linkOnTheWay(const QString &root, const QString &relative)
{
    QString obstacle;
    openFolderBeneath(root, parentOf(relative), &obstacle);
    return obstacle;
}

bool FolderBeneath::moveBeneath(const QString &root, const QString &from, const QString &to,
                                QSet<QString> *unsynced, BusyFilePatience *patience)
{
    QByteArray fromName;
    QByteArray toName;
    const Descriptor fromFolder = openParentBeneath(root, from, &fromName);
    const Descriptor toFolder = openParentBeneath(root, to, &toName);
    if (!fromFolder.isOpen() || !toFolder.isOpen())
        return false;
    const bool moved = patiently(from, patience, [&] {
        if (::renameat2(fromFolder.fd(), fromName.constData(), toFolder.fd(), toName.constData(),
                        RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        // A file system that cannot refuse to replace: look first.
        struct stat info;
        if (::fstatat(toFolder.fd(), toName.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // EEXIST is not a busy error, so patiently() stops here instead of waiting for the
            // name to become free.
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromFolder.fd(), fromName.constData(), toFolder.fd(), toName.constData());
    });
    // The set merges equal parents: moving "a/x" to "a/y" syncs "a" once. False can also mean that
    // the move was done but the sync failed.
    return moved && changedFolders(root, {parentOf(from), parentOf(to)}, unsynced);
}

bool FolderBeneath::removeBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced,
                                  BusyFilePatience *patience)
{
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    if (!folder.isOpen())
        return false;
    // Flag 0 removes a file or a link itself, never a link's target, and refuses a folder.
    return patiently(relative, patience, [&] { return ::unlinkat(folder.fd(), name.constData(), 0); })
           && changedFolders(root, {parentOf(relative)}, unsynced);
}

bool FolderBeneath::makeFolderBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced)
{
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    // Makes the last part only, so its parent must exist already, and a name that is taken is a
    // failure. The umask narrows 0777.
    return folder.isOpen() && ::mkdirat(folder.fd(), name.constData(), 0777) == 0
           && changedFolders(root, {parentOf(relative)}, unsynced);
}

bool FolderBeneath::removeFolderBeneath(const QString &root, const QString &relative)
{
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    if (!folder.isOpen() || ::unlinkat(folder.fd(), name.constData(), AT_REMOVEDIR) != 0)
        return false;
    // A kept descriptor would go on pointing at the deleted folder, even after a new one is made
    // under the same name. The parent's descriptor is not affected and is still needed for the
    // sync.
    forgetKeptFolder(root, relative);
    return ::fsync(folder.fd()) == 0 || errno == EINVAL;
}

bool FolderBeneath::syncFoldersBeneath(const QString &root, const QSet<QString> &folders)
{
    // Opened here (KeptFolders is this thread's), synced side by side.
    std::vector<Descriptor> opened;
    opened.reserve(size_t(folders.size()));
    bool synced = true;
    for (const QString &relative : folders) {
        opened.push_back(openFolderBeneath(root, relative));
        // A folder that cannot be opened makes the result false, but the others are synced all the
        // same.
        synced = opened.back().isOpen() && synced;
    }
    // Some file systems cannot sync a folder (EINVAL): there is nothing more to do then.
    return SideBySide::run(int(opened.size()), [&opened](int i) {
               return !opened[size_t(i)].isOpen() || ::fsync(opened[size_t(i)].fd()) == 0 || errno == EINVAL;
           })
           && synced;
}

QString FolderBeneath::identityBeneath(const QString &root, const QString &relative)
{
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    struct stat info;
    if (!folder.isOpen() || ::fstatat(folder.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return QString();
    // Meant for comparing, not for reading as a number: the nanoseconds are not padded, so 42 ns
    // after second 7 ends in "7.42". An entry that cannot be examined gives an empty string, and a
    // link is described as itself.
    return QStringLiteral("%1:%2:%3:%4.%5")
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino))
        .arg(qint64(info.st_size))
        .arg(qint64(info.st_mtim.tv_sec))
        .arg(qint64(info.st_mtim.tv_nsec));
}
