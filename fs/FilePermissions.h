#pragma once

#include <QtGlobal>

class QString;

// Who may do what with a file: the permissions a file takes from the one
// it replaces, and whether a file or folder is the program's user's alone.
class FilePermissions
{
public:
    // The mode bits that a replaced file hands on to the file that replaces
    // it (POSIX): not setuid and setgid, as the new file may belong to
    // another user.
    static constexpr uint KeptModeBits = 01777;

    // The permissions that a file takes from `model` (see
    // takePermissionsOf()) as mode bits: on POSIX those of `model` within
    // KeptModeBits, on Windows 0444 for a read-only `model` and 0666 for any
    // other; `newFileMode` when `model` is empty or gone. False when `model`
    // cannot be looked at.
    static bool permissionsFrom(const QString &model, uint newFileMode, uint *mode);
    // Gives a file the permissions of `model` (on POSIX the read, write and
    // run bits and the sticky bit, on Windows the read-only flag), or those a
    // file newly created beside it gets (on POSIX 0666 less the umask, as
    // QFile creates files) when `model` is empty or gone. Nothing is synced.
    static bool takePermissionsOf(const QString &path, const QString &model);

    // Whether a file or folder belongs to the user the program runs as and
    // nobody else may write it. POSIX: owned by the effective user, no write
    // bit for group or others. Windows: owned by the user (or, elevated, by
    // the Administrators, who own what an elevated program makes), and no
    // entry of its access list that applies to it lets anyone but the user,
    // the system, the Administrators or TrustedInstaller change it or what
    // it holds. Never true of a link (on Windows: any reparse point).
    static bool isPrivate(const QString &path);
    // The same of a file or folder held open: on POSIX its descriptor, on
    // Windows its handle (opened with READ_CONTROL access).
    static bool isPrivateOpen(qintptr handle);
};
