#pragma once

#include <QtGlobal>

class QFile;
class QString;

// Writes that last: each operation is done in one step, so that a crash or
// a power cut leaves either the state before it or the state after it, and
// all but replaceFile() such that what is done is on the disk once they
// return.
class DurableFile
{
public:
    // Writes the content and metadata of a file through to the disk.
    static bool syncFile(const QString &path);
    // The same of a file that is open (on Windows, for writing).
    static bool syncOpenFile(QFile &file);
    // Starts writing `length` bytes of `file` from `offset` to the disk
    // without waiting for them (Linux: sync_file_range()), so that a sync of
    // the file later has only the rest to wait for; does nothing elsewhere.
    // For a large file that arrives in order: its disk writes go on beside
    // its download rather than after it.
    static void startWriteBack(QFile &file, qint64 offset, qint64 length);
    // Whether a file that has just been written is best readied for the
    // disk by only starting its write-back (Linux: sync_file_range()), and
    // written through later, side by side with others; elsewhere it is
    // written through at once (StagingFolder::prepareSync()).
    static bool syncsLater();

    // Writes a folder's list of names through to the disk, so that files
    // created, renamed or removed in it stay so after a power cut. Does
    // nothing on Windows, which has no such call for folders; moves are
    // written through there instead (MOVEFILE_WRITE_THROUGH).
    static bool syncFolder(const QString &path);

    // Puts on the disk a file that has just taken its name by somebody
    // else's rename (QSaveFile's, which syncs the file before), the rename
    // with it. POSIX syncs the file's folder. Windows, which writes a rename
    // through only when the one who makes it asks (MOVEFILE_WRITE_THROUGH),
    // flushes the file again: on NTFS a flush puts the file's changes up to
    // then, its new name among them, on the disk.
    static bool syncRenamedFile(const QString &path);

    // Puts `from` in the place of `to` in one step, replacing `to` when it
    // exists, also a read-only `to` (on Windows its flag is cleared just
    // before, and put back when the move fails). Nothing is synced: a caller
    // whose file must last across a power cut syncs it and the folder itself.
    static bool replaceFile(const QString &from, const QString &to);

    // Whether something (a file, a folder or a link, dangling or not) has that name.
    static bool exists(const QString &path);
    // Whether `path` is a folder itself, not a link to one.
    static bool isRealFolder(const QString &path);
};
