#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

class QFile;

// The file-system operations of the updater, the one place where it changes
// files and folders: each done in one step, so that a crash or a power cut
// leaves either the state before it or the state after it, and all but
// replaceFile() and takePermissionsOf() such that what is done is on the disk
// once they return.
//
// What an update does to the application folder goes through the operations
// "beneath" a root folder: their paths are relative to the root ("/" as
// separator, "" for the root itself), and every folder on the way is reached
// from the root without passing through a symbolic link (on Windows: a
// junction or any other reparse point). On POSIX each folder is opened
// relative to the one before with O_NOFOLLOW and the operation is made
// relative to the last (renameat2(), unlinkat(), mkdirat()), so that a link
// put in the way meanwhile makes it fail rather than reach elsewhere; on
// Windows every folder on the way is checked just before the operation. The
// last part of a path is never followed: a link there is moved or removed as
// the link itself.
class FsUtil
{
public:
    // Patience with files in use (a virus scanner, a running program): an
    // operation that the system refuses because its file is busy is tried
    // again after growing pauses, until a budget of time is spent. One
    // object is shared by every operation of a commit.
    class Patience
    {
    public:
        static constexpr int DefaultBudgetMs = 10000;
        static constexpr int FirstPauseMs = 50;
        static constexpr int LongestPauseMs = 2000;

        explicit Patience(int budgetMs = DefaultBudgetMs);
        // After a refusal because `path` is busy: waits for the next pause
        // and returns true, or returns false once the budget is spent.
        bool waitAgain(const QString &path);
        // The file that was still busy when the budget ran out; empty otherwise.
        QString busyPath() const { return m_busy; }
        // A flag that ends every wait at once when it is set, from any
        // thread: waitAgain() returns false then (busyPath() names the file).
        void setStopFlag(const std::atomic_bool *stop) { m_stop = stop; }
        // Called on the waiting thread with the busy file's path each time a
        // wait begins, before the pause.
        void setWaitNotice(std::function<void(const QString &path)> notice) { m_notice = std::move(notice); }

    private:
        // Pauses are slept in slices of this at most, so that the stop flag is seen soon.
        static constexpr int PauseSliceMs = 50;

        bool stopped() const { return m_stop && *m_stop; }

        int m_leftMs;
        int m_nextPauseMs = FirstPauseMs;
        QString m_busy;
        const std::atomic_bool *m_stop = nullptr;
        std::function<void(const QString &path)> m_notice;
    };

    // While an object lives, the operations beneath `root` on the thread
    // that made it keep the folders they open (at most MaxFolders) and
    // reach them again without walking from the root: a commit works in the
    // same few folders thousands of times. A folder is reached the first
    // time as always; later operations happen in the folder reached then,
    // never through a link put in its place. Does nothing on Windows.
    class KeptFolders
    {
    public:
        static constexpr int MaxFolders = 256;
        explicit KeptFolders(const QString &root);
        ~KeptFolders();
        KeptFolders(const KeptFolders &) = delete;
        KeptFolders &operator=(const KeptFolders &) = delete;
        // Reaches the folder `relative` through `descriptor`, a folder that
        // the caller holds open (and keeps open while this object lives),
        // not by its name: a staging folder held since it was made. Does
        // nothing on Windows.
        void keep(const QString &relative, int descriptor);

        struct Data;  // FsUtil's own

    private:
        std::unique_ptr<Data> d;
    };

    // What a name beneath the root is, the last part not followed.
    enum class Entry {
        Missing,
        File,
        Folder,
        Link,
        Other,
        Unreachable,  // a folder on the way is a link, or cannot be opened
    };

    // Files or folders synced side by side, at most: syncs under way
    // together wait for the disk, not the processor, and share the file
    // system's journal commits.
    static constexpr int SyncThreads = 8;
    // The mode bits that a replaced file hands on to the file that replaces
    // it (POSIX): not setuid and setgid, as the new file may belong to
    // another user.
    static constexpr uint KeptModeBits = 01777;

    // Runs work(i) for every i below `count`, on up to SyncThreads threads
    // side by side (the calling one among them); false when any returned
    // false. For syncs, which wait for the disk, not the processor.
    template <typename Work>
    static bool sideBySide(int count, Work work);

    // Writes the content and metadata of a file through to the disk.
    static bool syncFile(const QString &path);
    // The same of a file that is open (on Windows, for writing).
    static bool syncOpenFile(QFile &file);
    // The permissions that a file takes from `model` (see
    // takePermissionsOf()) as mode bits: on POSIX those of `model` within
    // KeptModeBits, on Windows 0444 for a read-only `model` and 0666 for any
    // other; `newFileMode` when `model` is empty or gone. False when `model`
    // cannot be looked at.
    static bool permissionsFrom(const QString &model, uint newFileMode, uint *mode);
    // Gives a file the permissions of `model` (on POSIX the read, write and
    // run bits and the sticky bit, on Windows the read-only flag), or those a
    // file newly created beside it gets (on POSIX 0666 less the umask, as
    // QFile creates files) when `model` is empty or gone.
    static bool takePermissionsOf(const QString &path, const QString &model);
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

    // The operations beneath a root. Those that change something sync the
    // folders they change before they return, or, given `unsynced`, add
    // them (relative to the root) to it, for syncFoldersBeneath() once for
    // many operations. Given `patience`, busy files are waited for.

    static Entry entryBeneath(const QString &root, const QString &relative);
    // The first folder on the way to `relative` (not `relative` itself) that
    // is a link, relative to the root; empty when there is none (folders
    // that do not exist yet are no obstacle).
    static QString linkOnTheWay(const QString &root, const QString &relative);
    // Moves a file or link to a name in the same file system in one step.
    // Never replaces anything: false when `to` exists, even as a dangling link.
    static bool moveBeneath(const QString &root, const QString &from, const QString &to,
                            QSet<QString> *unsynced = nullptr, Patience *patience = nullptr);
    // Removes a file or link.
    static bool removeBeneath(const QString &root, const QString &relative,
                              QSet<QString> *unsynced = nullptr, Patience *patience = nullptr);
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

template <typename Work>
bool FsUtil::sideBySide(int count, Work work)
{
    std::atomic_int next{0};
    std::atomic_bool ok{true};
    const auto run = [&] {
        for (int i = next++; i < count; i = next++) {
            if (!work(i))
                ok = false;
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < qMin(SyncThreads, count); ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error &) {
            break;  // fewer threads then: the work is done all the same
        }
    }
    run();
    for (std::thread &helper : helpers)
        helper.join();
    return ok;
}
