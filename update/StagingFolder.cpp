#include "update/StagingFolder.h"

#include "update/ApplicationFolder.h"
#include "fs/DurableFile.h"
#include "fs/FilePermissions.h"
#include "fs/SideBySide.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
#include <io.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The characters after the prefix: as many names as QTemporaryDir's.
constexpr int NameLength = 6;
const char NameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Names tried before giving up: each one taken already, or in the making by another run.
constexpr int CreateAttempts = 64;
// What writeFile() writes first, beside the file it replaces.
const QString PartSuffix = QStringLiteral(".new");
// A file of the folder's own that finds the mode a new file gets there.
const QString ModeProbe = QStringLiteral(".mode-probe");

QString newName()
{
    QString name = ApplicationFolder::StagingPrefix;
    for (int i = 0; i < NameLength; ++i)
        name += QLatin1Char(NameCharacters[QRandomGenerator::system()->bounded(int(sizeof NameCharacters) - 1)]);
    return name;
}

bool setProblem(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
    return false;
}

bool writes(StagingFolder::Access access)
{
    return access != StagingFolder::Access::Read && access != StagingFolder::Access::Sync;
}

QIODevice::OpenMode openModeFor(StagingFolder::Access access)
{
    switch (access) {
    case StagingFolder::Access::Read:
        return QIODevice::ReadOnly | QIODevice::Unbuffered;
    case StagingFolder::Access::Sync:
#ifdef Q_OS_WIN
        return QIODevice::ReadWrite | QIODevice::Unbuffered;
#else
        return QIODevice::ReadOnly | QIODevice::Unbuffered;
#endif
    case StagingFolder::Access::Write:
    case StagingFolder::Access::Rewrite:
    case StagingFolder::Access::Create:
        break;
    }
    return QIODevice::ReadWrite | QIODevice::Unbuffered;
}

#ifdef Q_OS_WIN

std::wstring nativeOf(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The folder `path` itself, held: read access (which makes the handle count
// in the sharing checks) shared with readers and writers, not with anybody
// who would delete or rename it.
HANDLE holdFolder(const QString &path)
{
    return ::CreateFileW(nativeOf(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether `path` itself is a reparse point, looked at by its name: Wine
// opens a link made on the Linux side as what it leads to even when asked
// not to, and shows it as a reparse point only there.
bool isReparsePoint(const QString &path)
{
    const DWORD attributes = ::GetFileAttributesW(nativeOf(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether `held`, opened as `path`, is a folder itself, no reparse point.
bool isPlainFolder(HANDLE held, const QString &path, BY_HANDLE_FILE_INFORMATION *info)
{
    return ::GetFileInformationByHandle(held, info) && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
           && !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !isReparsePoint(path);
}

// The read-only flag as the permissions `mode` have it, set through the handle.
bool setReadOnly(HANDLE file, bool readOnly)
{
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    const DWORD wanted = readOnly ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                  : (basic.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (wanted == basic.FileAttributes)
        return true;
    basic.FileAttributes = wanted ? wanted : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

HANDLE handleOf(QFile &file)
{
    return file.handle() < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
}

// Removes a file or a link as itself (a read-only one too).
bool removeEntry(const QString &path)
{
    const std::wstring native = nativeOf(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    // A junction, not what it leads to; a link to a folder made on Linux
    // goes under Wine as a file does.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ::RemoveDirectoryW(native.c_str()) != 0 || ::DeleteFileW(native.c_str()) != 0;
    return ::DeleteFileW(native.c_str()) != 0;
}

// Removes what the folder `path` (held meanwhile) holds, depth first; a
// reparse point goes as itself.
bool emptyFolder(const QString &path, int depth)
{
    if (depth > StagingFolder::MaxRemovalDepth)
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(nativeOf(path + QStringLiteral("/*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    QStringList names;
    do {
        const QString name = QString::fromWCharArray(found.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    bool emptied = true;
    for (const QString &name : std::as_const(names)) {
        const QString entry = path + QLatin1Char('/') + name;
        // Looked at by its name (Wine's search does not tell a link from a folder).
        const DWORD attributes = ::GetFileAttributesW(nativeOf(entry).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)
            || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            emptied = removeEntry(entry) && emptied;
            continue;
        }
        // Held while it is emptied, so that nothing else takes its name meanwhile.
        HANDLE held = holdFolder(entry);
        BY_HANDLE_FILE_INFORMATION info;
        const bool plain = held != INVALID_HANDLE_VALUE && isPlainFolder(held, entry, &info);
        const bool inner = plain && emptyFolder(entry, depth + 1);
        if (held != INVALID_HANDLE_VALUE)
            ::CloseHandle(held);
        emptied = (plain ? inner && ::RemoveDirectoryW(nativeOf(entry).c_str()) : removeEntry(entry)) && emptied;
    }
    return emptied;
}

#else

// Every open here: no link followed, no descriptor handed to a program started meanwhile.
constexpr int NoFollow = O_NOFOLLOW | O_CLOEXEC;

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// Removes what the folder open as `fd` holds, depth first, never through a link.
bool emptyFolder(int fd, int depth)
{
    if (depth > StagingFolder::MaxRemovalDepth)
        return false;
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    bool emptied = true;
    for (const QByteArray &name : std::as_const(names)) {
        struct stat info;
        if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            emptied = (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT) && emptied;
            continue;
        }
        const int inner = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | NoFollow);
        const bool innerEmptied = inner >= 0 && emptyFolder(inner, depth + 1);
        if (inner >= 0)
            ::close(inner);
        emptied = innerEmptied && ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 && emptied;
    }
    return emptied;
}

#endif

} // namespace

StagingFolder::StagingFolder(const QString &appDir, const QString &name)
    : m_appDir(QDir(appDir).absolutePath())
    , m_name(name)
    , m_path(m_appDir + QLatin1Char('/') + name)
{
}

StagingFolder::~StagingFolder()
{
#ifdef Q_OS_WIN
    if (m_handle)
        ::CloseHandle(m_handle);
#else
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_parent >= 0)
        ::close(m_parent);
#endif
}

std::unique_ptr<StagingFolder> StagingFolder::create(const QString &appDir, QString *problem)
{
#ifdef Q_OS_WIN
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        std::unique_ptr<StagingFolder> folder(new StagingFolder(appDir, newName()));
        if (!::CreateDirectoryW(nativeOf(folder->m_path).c_str(), nullptr)) {
            if (::GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            setProblem(problem, qt_error_string(-1));
            return nullptr;
        }
        HANDLE held = holdFolder(folder->m_path);
        BY_HANDLE_FILE_INFORMATION info;
        if (held == INVALID_HANDLE_VALUE || !isPlainFolder(held, folder->m_path, &info)) {
            setProblem(problem, QStringLiteral("the folder made is not there as made"));
            if (held != INVALID_HANDLE_VALUE)
                ::CloseHandle(held);
            return nullptr;
        }
        folder->m_handle = held;
        return folder;
    }
    setProblem(problem, QStringLiteral("every name tried is taken"));
    return nullptr;
#else
    const int parent = ::open(encoded(appDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        setProblem(problem, qt_error_string(errno));
        return nullptr;
    }
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        std::unique_ptr<StagingFolder> folder(new StagingFolder(appDir, newName()));
        const QByteArray name = encoded(folder->m_name);
        if (::mkdirat(parent, name.constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            setProblem(problem, qt_error_string(errno));
            ::close(parent);
            return nullptr;
        }
        folder->m_parent = parent;
        folder->m_fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | NoFollow);
        // Nobody else may have put another folder under the name since.
        if (folder->m_fd < 0 || !FilePermissions::isPrivateOpen(folder->m_fd)) {
            setProblem(problem, QStringLiteral("the folder made is not there as made"));
            return nullptr;
        }
        const QByteArray probe = encoded(ModeProbe);
        const int probed = ::openat(folder->m_fd, probe.constData(), O_WRONLY | O_CREAT | O_EXCL | NoFollow, 0666);
        struct stat info;
        if (probed < 0 || ::fstat(probed, &info) != 0) {
            setProblem(problem, qt_error_string(errno));
            if (probed >= 0)
                ::close(probed);
            return nullptr;
        }
        ::close(probed);
        ::unlinkat(folder->m_fd, probe.constData(), 0);
        folder->m_newFileMode = info.st_mode & FilePermissions::KeptModeBits;
        return folder;
    }
    ::close(parent);
    setProblem(problem, QStringLiteral("every name tried is taken"));
    return nullptr;
#endif
}

std::unique_ptr<StagingFolder> StagingFolder::open(const QString &appDir, const QString &name, QString *problem)
{
    std::unique_ptr<StagingFolder> folder(new StagingFolder(appDir, name));
#ifdef Q_OS_WIN
    HANDLE held = holdFolder(folder->m_path);
    if (held == INVALID_HANDLE_VALUE) {
        setProblem(problem, qt_error_string(-1));
        return nullptr;
    }
    folder->m_handle = held;
    BY_HANDLE_FILE_INFORMATION info;
    if (!isPlainFolder(held, folder->m_path, &info)) {
        setProblem(problem, QStringLiteral("not a folder itself"));
        return nullptr;
    }
    if (!FilePermissions::isPrivateOpen(reinterpret_cast<qintptr>(held))) {
        setProblem(problem, QStringLiteral("another user owns it or others may change it"));
        return nullptr;
    }
#else
    folder->m_parent = ::open(encoded(appDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder->m_parent >= 0)
        folder->m_fd = ::openat(folder->m_parent, encoded(name).constData(), O_RDONLY | O_DIRECTORY | NoFollow);
    if (folder->m_fd < 0) {
        setProblem(problem, errno == ELOOP || errno == ENOTDIR ? QStringLiteral("not a folder itself")
                                                              : qt_error_string(errno));
        return nullptr;
    }
    if (!FilePermissions::isPrivateOpen(folder->m_fd)) {
        setProblem(problem, QStringLiteral("another user owns it or others may write it"));
        return nullptr;
    }
#endif
    return folder;
}

QString StagingFolder::filePath(const QString &name) const
{
    return m_path + QLatin1Char('/') + name;
}

int StagingFolder::descriptor() const
{
#ifdef Q_OS_WIN
    return -1;
#else
    return m_fd;
#endif
}

bool StagingFolder::openFile(QFile *file, const QString &name, Access access, QString *problem) const
{
#ifdef Q_OS_WIN
    DWORD disposition = OPEN_EXISTING;
    if (access == Access::Rewrite)
        disposition = OPEN_ALWAYS;
    else if (access == Access::Create)
        disposition = CREATE_NEW;
    const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Held without delete sharing until Qt has the file open: nothing else
    // can take the name meanwhile. Qt opens it by its name then, so that it
    // keeps its own file engine (its mapping, the system's error texts).
    HANDLE held = ::CreateFileW(nativeOf(filePath(name)).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return setProblem(problem, qt_error_string(-1));
    BY_HANDLE_FILE_INFORMATION info;
    QString refusal;
    if (!::GetFileInformationByHandle(held, &info))
        refusal = qt_error_string(-1);
    else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
             || isReparsePoint(filePath(name)))
        refusal = QStringLiteral("not a plain file");
    else if (writes(access) && info.nNumberOfLinks > 1)
        refusal = QStringLiteral("a file with other names");
    else if (access == Access::Rewrite
             && (!::SetFilePointerEx(held, LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(held)))
        refusal = qt_error_string(-1);
    if (refusal.isEmpty()) {
        file->setFileName(filePath(name));
        BY_HANDLE_FILE_INFORMATION opened;
        if (!file->open(openModeFor(access)))
            refusal = file->errorString();
        else if (!::GetFileInformationByHandle(handleOf(*file), &opened)
                 || opened.dwVolumeSerialNumber != info.dwVolumeSerialNumber
                 || opened.nFileIndexHigh != info.nFileIndexHigh || opened.nFileIndexLow != info.nFileIndexLow)
            refusal = QStringLiteral("not the file looked at");
        if (!refusal.isEmpty())
            file->close();
    }
    ::CloseHandle(held);
    return refusal.isEmpty() || setProblem(problem, refusal);
#else
    int flags = (access == Access::Read || access == Access::Sync ? O_RDONLY : O_RDWR) | NoFollow | O_NONBLOCK;
    if (access == Access::Create)
        flags |= O_CREAT | O_EXCL;
    const QByteArray encodedName = encoded(name);
    int fd = ::openat(m_fd, encodedName.constData(), flags, 0600);
    // A file to be written anew is looked for first and made only when it
    // is missing: an open that may create takes the folder's lock, and so
    // waits for every file being made there meanwhile (StagedFilesAhead).
    if (fd < 0 && errno == ENOENT && access == Access::Rewrite) {
        flags |= O_CREAT;
        fd = ::openat(m_fd, encodedName.constData(), flags, 0600);
    }
    if (fd < 0)
        return setProblem(problem, errno == ELOOP ? QStringLiteral("a link") : qt_error_string(errno));
    struct stat info;
    QString refusal;
    if (::fstat(fd, &info) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("not a plain file");
    else if (writes(access) && info.st_nlink > 1)
        refusal = QStringLiteral("a file with other names");
    else if (access == Access::Rewrite && info.st_size > 0 && ::ftruncate(fd, 0) != 0)
        refusal = qt_error_string(errno);
    // The user's alone until its permissions are given, whatever the umask
    // took away (it is opened again later) or an earlier writer gave it.
    else if ((access == Access::Rewrite || access == Access::Create) && (info.st_mode & 07777) != 0600
             && ::fchmod(fd, 0600) != 0)
        refusal = qt_error_string(errno);
    // Opened without waiting (a pipe put there would hold it up); read and
    // written with waits. F_SETFL takes only the status flags of these.
    else if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refusal = qt_error_string(errno);
    else if (!file->open(fd, openModeFor(access), QFileDevice::AutoCloseHandle))
        refusal = file->errorString();
    if (!refusal.isEmpty()) {
        ::close(fd);
        return setProblem(problem, refusal);
    }
    return true;
#endif
}

StagingFolder::Entry StagingFolder::entry(const QString &name) const
{
    Entry found;
#ifdef Q_OS_WIN
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(nativeOf(filePath(name)).c_str(), GetFileExInfoStandard, &data))
        return found;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        found.kind = Entry::Kind::Other;
        return found;
    }
    found.kind = Entry::Kind::File;
    found.size = qint64((quint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // 100 ns since 1601, to ms since 1970.
    const quint64 ticks = (quint64(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    found.modified = QDateTime::fromMSecsSinceEpoch(qint64(ticks / 10000) - Q_INT64_C(11644473600000));
#else
    struct stat info;
    if (::fstatat(m_fd, encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return found;
    found.kind = S_ISREG(info.st_mode) ? Entry::Kind::File : Entry::Kind::Other;
    found.size = qint64(info.st_size);
    found.modified = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);
#endif
    return found;
}

bool StagingFolder::removeFile(const QString &name) const
{
#ifdef Q_OS_WIN
    return removeEntry(filePath(name));
#else
    return ::unlinkat(m_fd, encoded(name).constData(), 0) == 0 || errno == ENOENT;
#endif
}

bool StagingFolder::replaceFile(const QString &from, const QString &to) const
{
#ifdef Q_OS_WIN
    return ::MoveFileExW(nativeOf(filePath(from)).c_str(), nativeOf(filePath(to)).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
           != 0;
#else
    return ::renameat(m_fd, encoded(from).constData(), m_fd, encoded(to).constData()) == 0;
#endif
}

bool StagingFolder::move(const StagingFolder &from, const QString &fromName, const StagingFolder &to,
                         const QString &toName)
{
#ifdef Q_OS_WIN
    // Without MOVEFILE_REPLACE_EXISTING: nothing is overwritten.
    return from.entry(fromName).isFile()
           && ::MoveFileExW(nativeOf(from.filePath(fromName)).c_str(), nativeOf(to.filePath(toName)).c_str(),
                            MOVEFILE_WRITE_THROUGH)
                  != 0;
#else
    return ::renameat2(from.m_fd, encoded(fromName).constData(), to.m_fd, encoded(toName).constData(),
                       RENAME_NOREPLACE)
           == 0;
#endif
}

bool StagingFolder::writeFile(const QString &name, const QByteArray &content) const
{
    const QString part = name + PartSuffix;
    QFile file;
    if (!openFile(&file, part, Access::Rewrite))
        return false;
    const bool written = file.write(content) == content.size() && file.flush();
    file.close();
    if (written && replaceFile(part, name))
        return true;
    // A full disk: the one before stays, and nothing more takes room.
    removeFile(part);
    return false;
}

bool StagingFolder::prepareSync(QFile &file, const QString &model) const
{
    uint mode = 0;
    if (!FilePermissions::permissionsFrom(model, m_newFileMode, &mode))
        return false;
#ifdef Q_OS_WIN
    // A flush needs write access, which a read-only file refuses: the flag comes last.
    const HANDLE handle = handleOf(file);
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) && setReadOnly(handle, !(mode & 0200));
#else
    const int fd = file.handle();
    if (fd < 0 || ::fchmod(fd, mode_t(mode)) != 0)
        return false;
#ifdef Q_OS_LINUX
    // Only a head start for the write-back: the sync that follows waits for it.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
#else
    return ::fsync(fd) == 0;
#endif
#endif
}

bool StagingFolder::readyForCommit(const QString &name, const QString &model, bool ready, QStringList *toSync) const
{
    uint mode = 0;
    if (!FilePermissions::permissionsFrom(model, m_newFileMode, &mode))
        return false;
#ifdef Q_OS_WIN
    Q_UNUSED(toSync);
    // Looked at before it is opened: a flush needs write access, which a
    // read-only file refuses.
    const DWORD attributes = ::GetFileAttributesW(nativeOf(filePath(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES
        || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return false;
    const bool readOnly = !(mode & 0200);
    if (ready && bool(attributes & FILE_ATTRIBUTE_READONLY) == readOnly)
        return true;
    QFile file;
    if (!openFile(&file, name, Access::Sync))
        return false;
    const HANDLE handle = handleOf(file);
    return ::FlushFileBuffers(handle) && setReadOnly(handle, readOnly);
#else
    struct stat info;
    if (::fstatat(m_fd, encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (ready && (info.st_mode & FilePermissions::KeptModeBits) == mode)
        return true;  // on the disk as it is to be
    QFile file;
    if (!openFile(&file, name, Access::Sync) || ::fchmod(file.handle(), mode_t(mode)) != 0)
        return false;
#ifdef Q_OS_LINUX
    toSync->append(name);
    return true;
#else
    Q_UNUSED(toSync);
    return ::fsync(file.handle()) == 0;
#endif
#endif
}

bool StagingFolder::syncFile(const QString &name) const
{
    QFile file;
    return openFile(&file, name, Access::Sync) && DurableFile::syncOpenFile(file);
}

bool StagingFolder::syncFiles(const QStringList &names) const
{
    return SideBySide::run(int(names.size()), [&](int i) { return syncFile(names.at(i)); });
}

bool StagingFolder::sync() const
{
#ifdef Q_OS_WIN
    return true;
#else
    // Some file systems cannot sync a folder (EINVAL): there is nothing more to do then.
    return ::fsync(m_fd) == 0 || errno == EINVAL;
#endif
}

bool StagingFolder::isInPlace() const
{
#ifdef Q_OS_WIN
    if (!m_handle)
        return false;
    HANDLE named = ::CreateFileW(nativeOf(m_path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION found;
    BY_HANDLE_FILE_INFORMATION held;
    const bool same = isPlainFolder(named, m_path, &found) && ::GetFileInformationByHandle(m_handle, &held)
                      && found.dwVolumeSerialNumber == held.dwVolumeSerialNumber
                      && found.nFileIndexHigh == held.nFileIndexHigh && found.nFileIndexLow == held.nFileIndexLow;
    ::CloseHandle(named);
    return same;
#else
    struct stat named;
    struct stat held;
    return m_fd >= 0 && ::fstatat(m_parent, encoded(m_name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
           && ::fstat(m_fd, &held) == 0 && S_ISDIR(named.st_mode) && named.st_dev == held.st_dev
           && named.st_ino == held.st_ino;
#endif
}

StagingFolder::Removal StagingFolder::remove()
{
    if (!isInPlace()) {
        qWarning().noquote() << "staging folder:: not the folder this run holds any more, left alone::" << m_path;
        return Removal::LeftAlone;
    }
#ifdef Q_OS_WIN
    const bool emptied = emptyFolder(m_path, 0);
    // Its handle goes last, just before the folder: nothing could take its name until then.
    ::CloseHandle(std::exchange(m_handle, nullptr));
    const bool removed = emptied && ::RemoveDirectoryW(nativeOf(m_path).c_str());
#else
    // A name swapped in after the look above is a link or somebody's folder,
    // which AT_REMOVEDIR does not follow, and removes only when empty.
    const bool removed = emptyFolder(m_fd, 0) && ::unlinkat(m_parent, encoded(m_name).constData(), AT_REMOVEDIR) == 0;
#endif
    if (!removed) {
        qWarning().noquote() << "staging folder:: could not remove all of::" << m_path;
        return Removal::Failed;
    }
    return Removal::Removed;
}
