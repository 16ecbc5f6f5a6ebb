#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>

class QByteArray;
class QFile;

// The staging folder of an update run in the application folder
// (ApplicationFolder::StagingPrefix and six random characters), held open
// from the moment it is made, or found, to its removal. Everything the run
// does there (the downloads, the checks, the resume data, the journal, the
// moves of the commit and the removal) reaches the folder it holds, never
// the folder by its path: the folder renamed away meanwhile, and a link to a
// folder of the user's put under its name, is not where the run works, and
// nothing of the user's is written, changed or removed through it. A name in
// the folder is never followed either: a link there, or anything else that
// is not a plain file of its own, is refused as a staged file.
//
// POSIX: the folder's descriptor (and that of the application folder it was
// made in); every operation is made relative to it (openat(), renameat(),
// unlinkat(), fstatat()) without following a link.
// Windows: the folder's handle, held without delete sharing, so that no
// other program can rename or remove the folder while it is held, and its
// path stays its own (a junction in its place cannot be made either); files
// are made there as new ones (CREATE_NEW) and opened without following a
// reparse point, and one that is a reparse point is refused. The folder's
// access list is the one it inherits from the application folder, as
// before.
//
// remove() takes the folder away with what it holds, depth first and never
// through a link, only while its name in the application folder is still
// the folder held; otherwise it leaves it alone and logs that ("staging
// folder:: ... left alone").
//
// The operations on files may be called from any thread.
class StagingFolder
{
public:
    // How openFile() opens a file. Every file it makes is the user's alone
    // (POSIX 0600) until it is given its permissions (prepareSync(),
    // readyForCommit()).
    enum class Access {
        Read,     // to read
        Sync,     // to read it and put it on the disk (a flush on Windows needs write access)
        Write,    // to write into it, keeping what it holds (a download that resumes)
        Rewrite,  // to write it anew: made when it is missing, emptied when it is not
        Create,   // a new file; fails when the name is taken
    };
    enum class Removal {
        Removed,
        LeftAlone,  // the name in the application folder is no longer this folder
        Failed,     // something in it could not be removed; the rest is gone
    };
    // What a name in the folder is, not followed.
    struct Entry
    {
        enum class Kind { Missing, File, Other };  // Other: a folder, a link, a device...
        Kind kind = Kind::Missing;
        qint64 size = 0;
        QDateTime modified;
        bool isFile() const { return kind == Kind::File; }
    };

    // A folder planted under more levels than this is not removed.
    static constexpr int MaxRemovalDepth = 32;

    // Makes a new staging folder in `appDir` and holds it; null when none
    // can be made (`problem` says why).
    static std::unique_ptr<StagingFolder> create(const QString &appDir, QString *problem = nullptr);
    // Holds the staging folder `name` that an earlier run left in `appDir`:
    // null (`problem` says why) unless it is a folder itself, not a link (on
    // Windows: no reparse point), that belongs to the user and that nobody
    // else may change (FilePermissions::isPrivateOpen()).
    static std::unique_ptr<StagingFolder> open(const QString &appDir, const QString &name,
                                               QString *problem = nullptr);
    ~StagingFolder();
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    QString name() const { return m_name; }
    // Where the folder was made or found; for messages (and tests).
    QString path() const { return m_path; }
    QString filePath(const QString &name) const;
    // The folder's descriptor on POSIX, for KeptFolders::keep(); -1 on Windows.
    int descriptor() const;

    // Opens the file `name` as `access` says into `file`: only a plain file,
    // not a link, and for writing not one with other names (hard links)
    // either. False with `problem` set otherwise. POSIX: QFile::open() of the
    // descriptor it opened, closed with it. Windows: QFile::open() by its
    // path while a handle of its own (without delete sharing) holds the
    // name, and only when Qt's is the same file.
    bool openFile(QFile *file, const QString &name, Access access, QString *problem = nullptr) const;
    Entry entry(const QString &name) const;
    // Removes the file (a link as itself); true when nothing of that name is left.
    bool removeFile(const QString &name) const;
    // Gives the file `from` the name `to`, replacing what had it.
    bool replaceFile(const QString &from, const QString &to) const;
    // Moves the file `fromName` of one folder to `toName` in another, on
    // the same file system; never replaces anything.
    static bool move(const StagingFolder &from, const QString &fromName, const StagingFolder &to,
                     const QString &toName);
    // Writes `content` as the file `name` in one step (a file beside it,
    // then replaceFile()), the user's alone; on a failure the one before stays.
    bool writeFile(const QString &name, const QByteArray &content) const;

    // Readies a file that has just been written, open as `file`, for the
    // disk, with the permissions it takes from `model`
    // (FilePermissions::permissionsFrom(); those of a file newly made in
    // this folder when `model` is empty or gone): where
    // DurableFile::syncsLater() it only starts the write-back (syncFile()
    // waits for it), elsewhere it writes the file through.
    bool prepareSync(QFile &file, const QString &model) const;
    // Before a commit: gives the file `name` its permissions from `model`
    // as prepareSync() does, unless it is `ready` (prepareSync() and, where
    // that leaves it for later, syncFile() did it) with them already; the
    // files still to be written through go to `toSync` (syncFiles()).
    bool readyForCommit(const QString &name, const QString &model, bool ready, QStringList *toSync) const;
    // Writes the file through to the disk.
    bool syncFile(const QString &name) const;
    // syncFile() of each, side by side.
    bool syncFiles(const QStringList &names) const;
    // Writes the folder's list of names through to the disk (nothing to do on Windows).
    bool sync() const;

    // Whether the name in the application folder is still the folder held.
    bool isInPlace() const;
    // Removes the folder and what it holds, as the class says.
    Removal remove();

private:
    StagingFolder(const QString &appDir, const QString &name);

    QString m_appDir;
    QString m_name;
    QString m_path;
    uint m_newFileMode = 0666;  // of a file newly made here (POSIX)
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_parent = -1;  // the application folder it is in
    int m_fd = -1;
#endif
};
