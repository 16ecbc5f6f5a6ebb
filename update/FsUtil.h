#pragma once

#include <QSet>
#include <QString>

// The file-system operations of the updater, the one place where it changes
// files and folders: each done in one step, so that a crash or a power cut
// leaves either the state before it or the state after it, and all but
// replaceFile() and takePermissionsOf() such that what is done is on the disk
// once they return.
class FsUtil
{
public:
    // Writes the content and metadata of a file through to the disk.
    static bool syncFile(const QString &path);
    // Gives a file the permissions of `model` (on POSIX the read, write and
    // run bits and the sticky bit, on Windows the read-only flag), or those a
    // file newly created beside it gets (on POSIX 0666 less the umask, as
    // QFile creates files) when `model` is empty or gone.
    static bool takePermissionsOf(const QString &path, const QString &model);
    // takePermissionsOf(), and writes the file through to the disk with them.
    // With `synced` (an earlier call did all that), the file is only written
    // through again if its permissions have to change.
    static bool syncWithPermissionsOf(const QString &path, const QString &model, bool synced = false);
    // Writes a folder's list of names through to the disk, so that files
    // created, renamed or removed in it stay so after a power cut. Does
    // nothing on Windows, which has no such call for folders; moves are
    // written through there instead (MOVEFILE_WRITE_THROUGH).
    static bool syncFolder(const QString &path);

    // Puts `from` in the place of `to` in one step, replacing `to` when it
    // exists. Nothing is synced: a caller whose file must last across a
    // power cut syncs it and the folder itself.
    static bool replaceFile(const QString &from, const QString &to);

    // The operations below sync the folders they change before they return,
    // or, given `unsynced`, add them to it for the caller to sync once for
    // many operations (syncFolders()).

    // Moves a file or link to a name on the same volume in one step. Never
    // replaces anything: false when `to` exists, even as a dangling link.
    static bool moveFile(const QString &from, const QString &to, QSet<QString> *unsynced = nullptr);
    // Removes a file or link.
    static bool removeFile(const QString &path, QSet<QString> *unsynced = nullptr);
    // Creates one folder.
    static bool makeFolder(const QString &path, QSet<QString> *unsynced = nullptr);
    // Syncs every folder of the set; false when one could not be synced.
    static bool syncFolders(const QSet<QString> &folders);
    // Removes an empty folder and syncs the folder that held it.
    static bool removeFolder(const QString &path);

    // Whether something (a file, a folder or a link, dangling or not) has that name.
    static bool exists(const QString &path);
    // Whether `path` is a folder itself, not a link to one.
    static bool isRealFolder(const QString &path);
};
