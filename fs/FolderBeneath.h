#pragma once

#include <QSet>
#include <QString>

class BusyFilePatience;

// The operations beneath a root folder, through which everything an update
// does to the application folder goes. Their paths are relative to the root
// ("/" as separator, "" for the root itself), and every folder on the way is
// reached from the root without passing through a symbolic link (on
// Windows: a junction or any other reparse point). On POSIX each folder is
// opened relative to the one before with O_NOFOLLOW and the operation is
// made relative to the last (renameat2(), unlinkat(), mkdirat()), so that a
// link put in the way meanwhile makes it fail rather than reach elsewhere;
// on Windows every folder on the way is checked just before the operation.
// The last part of a path is never followed: a link there is moved or
// removed as the link itself.
//
// Those that change something sync the folders they change before they
// return, or, given `unsynced`, add them (relative to the root) to it, for
// syncFoldersBeneath() once for many operations. Given `patience`, busy
// files are waited for. While a KeptFolders object of the root lives on the
// calling thread, the folders on the way are kept open between operations.
class FolderBeneath
{
public:
    // What a name beneath the root is, the last part not followed.
    enum class Entry {
        Missing,
        File,
        Folder,
        Link,
        Other,
        Unreachable,  // a folder on the way is a link, or cannot be opened
    };

    static Entry entryBeneath(const QString &root, const QString &relative);
    // The first folder on the way to `relative` (not `relative` itself) that
    // is a link, relative to the root; empty when there is none (folders
    // that do not exist yet are no obstacle).
    static QString linkOnTheWay(const QString &root, const QString &relative);
    // Moves a file or link to a name in the same file system in one step.
    // Never replaces anything: false when `to` exists, even as a dangling link.
    static bool moveBeneath(const QString &root, const QString &from, const QString &to,
                            QSet<QString> *unsynced = nullptr, BusyFilePatience *patience = nullptr);
    // Removes a file or link.
    static bool removeBeneath(const QString &root, const QString &relative,
                              QSet<QString> *unsynced = nullptr, BusyFilePatience *patience = nullptr);
    // Creates one folder.
    static bool makeFolderBeneath(const QString &root, const QString &relative,
                                  QSet<QString> *unsynced = nullptr);
    // Removes an empty folder and syncs the folder that held it.
    static bool removeFolderBeneath(const QString &root, const QString &relative);
    // Syncs every folder of the set, side by side; false when one could
    // not be synced.
    static bool syncFoldersBeneath(const QString &root, const QSet<QString> &folders);
    // What tells a file apart from any other file that later takes its name,
    // or from itself once written again (on POSIX the device, inode, size
    // and time of the last change; on Windows the volume, file index, size
    // and time of the last write); empty when it cannot be told.
    static QString identityBeneath(const QString &root, const QString &relative);
};
