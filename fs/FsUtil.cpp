#include "fs/FsUtil.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN
QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}
#endif

#ifdef Q_OS_WIN

const wchar_t *nativePath(const QString &native)
{
    return reinterpret_cast<const wchar_t *>(native.utf16());
}

// The permissions `path` is to have: the read-only flag of `model`, or
// those of a new file (writable) when `model` is empty or gone.
QFile::Permissions permissionsFor(const QString &path, const QString &model)
{
    if (!model.isEmpty() && QFileInfo::exists(model))
        return QFile::permissions(model);
    return QFile::permissions(path) | QFile::WriteOwner | QFile::WriteUser;
}

// The rights that let their holder change a file or folder or what it
// holds: write, append (a folder: add files and folders), extended
// attributes and attributes, delete it or what it holds, change its access
// list or owner.
constexpr ACCESS_MASK ChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA
                                       | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC
                                       | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// NT SERVICE\TrustedInstaller, which owns the system's own files.
const wchar_t *const TrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A SID held in a buffer of its own.
class OwnedSid
{
public:
    OwnedSid() = default;
    explicit OwnedSid(WELL_KNOWN_SID_TYPE type)
    {
        DWORD size = SECURITY_MAX_SID_SIZE;
        m_data.resize(size);
        m_data.resize(::CreateWellKnownSid(type, nullptr, m_data.data(), &size) ? size : 0);
    }
    explicit OwnedSid(const wchar_t *text)
    {
        PSID sid = nullptr;
        if (::ConvertStringSidToSidW(text, &sid)) {
            copy(sid);
            ::LocalFree(sid);
        }
    }
    void copy(PSID sid)
    {
        m_data.clear();
        if (sid && ::IsValidSid(sid)) {
            const BYTE *bytes = static_cast<const BYTE *>(sid);
            m_data.assign(bytes, bytes + ::GetLengthSid(sid));
        }
    }
    bool is(PSID sid) const
    {
        return !m_data.empty() && sid && ::IsValidSid(sid)
               && ::EqualSid(const_cast<BYTE *>(m_data.data()), sid);
    }

private:
    std::vector<BYTE> m_data;
};

// The user this process runs as, and the owner it gives what it makes.
bool tokenSids(OwnedSid *user, OwnedSid *defaultOwner)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    std::vector<BYTE> buffer(512);
    DWORD size = 0;
    bool known = ::GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size()), &size);
    if (known)
        user->copy(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
    known = known && ::GetTokenInformation(token, TokenOwner, buffer.data(), DWORD(buffer.size()), &size);
    if (known)
        defaultOwner->copy(reinterpret_cast<TOKEN_OWNER *>(buffer.data())->Owner);
    ::CloseHandle(token);
    return known;
}

// See FsUtil::isPrivate(): `owner` and `access` of a file or folder.
bool isPrivateDescriptor(PSID owner, PACL access)
{
    OwnedSid user;
    OwnedSid defaultOwner;
    if (!tokenSids(&user, &defaultOwner))
        return false;
    const OwnedSid administrators(WinBuiltinAdministratorsSid);
    // What an elevated program makes belongs to the Administrators; any other
    // default owner (a group of ordinary users) is nobody's own.
    if (!user.is(owner) && !(defaultOwner.is(owner) && administrators.is(owner)))
        return false;
    if (!access)
        return false;  // no access list: everybody may do anything
    const OwnedSid trusted[] = {OwnedSid(WinLocalSystemSid), OwnedSid(WinCreatorOwnerSid),
                                OwnedSid(WinCreatorOwnerRightsSid), OwnedSid(TrustedInstallerSid)};
    for (DWORD i = 0; i < access->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(access, i, &entry))
            return false;
        const ACE_HEADER *header = static_cast<const ACE_HEADER *>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;  // for what is made in a folder later, not for the folder itself
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE
            || header->AceType == SYSTEM_ALARM_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;  // a kind of grant not looked into: not known to be private
        const ACCESS_ALLOWED_ACE *grant = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        if (!(grant->Mask & ChangingRights))
            continue;
        PSID grantee = const_cast<DWORD *>(&grant->SidStart);
        if (user.is(grantee) || administrators.is(grantee)
            || std::any_of(std::begin(trusted), std::end(trusted),
                           [grantee](const OwnedSid &sid) { return sid.is(grantee); }))
            continue;
        return false;
    }
    return true;
}

#else

constexpr mode_t KeptModeBits = FsUtil::KeptModeBits;
constexpr mode_t NewFileMode = 0666;
constexpr int ProbeAttempts = 16;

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

// The modes found by newFileModeIn(), by folder (device and inode): a run
// stages thousands of files in one folder, and one probe there does.
QMutex s_newFileModesLock;
QHash<QPair<quint64, quint64>, mode_t> s_newFileModes;

// The mode a file created in `folder` gets: the umask and any default ACL of
// the folder applied to 0666, found by creating one.
bool newFileModeIn(const QString &folder, mode_t *mode)
{
    struct stat folderInfo;
    if (::stat(QFile::encodeName(folder).constData(), &folderInfo) != 0)
        return false;
    const QPair<quint64, quint64> key(quint64(folderInfo.st_dev), quint64(folderInfo.st_ino));
    {
        const QMutexLocker locker(&s_newFileModesLock);
        const auto known = s_newFileModes.constFind(key);
        if (known != s_newFileModes.cend()) {
            *mode = known.value();
            return true;
        }
    }
    for (int attempt = 0; attempt < ProbeAttempts; ++attempt) {
        const QByteArray probe = QFile::encodeName(
            folder + QStringLiteral("/.mode-probe-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                           QLatin1Char('0')));
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        struct stat info;
        const bool known = ::fstat(fd, &info) == 0;
        ::close(fd);
        ::unlink(probe.constData());
        if (!known)
            return false;
        *mode = info.st_mode & KeptModeBits;
        const QMutexLocker locker(&s_newFileModesLock);
        s_newFileModes.insert(key, *mode);
        return true;
    }
    return false;
}

// The mode `path` is to have: that of `model`, or that of a file newly made
// beside `path` when `model` is empty or gone.
bool modeFor(const QString &path, const QString &model, mode_t *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model))
        return newFileModeIn(folderOf(path), mode);
    struct stat info;
    if (::stat(QFile::encodeName(model).constData(), &info) != 0)
        return false;
    *mode = info.st_mode & KeptModeBits;
    return true;
}

#endif

} // namespace

// The folders that a KeptFolders object keeps, by their path relative to its root.
struct FsUtil::KeptFolders::Data
{
    QString root;
    QHash<QString, int> folders;
    QSet<int> lent;  // descriptors that their holders close (keep())
    Data *outer = nullptr;  // the object made before on the same thread
};

bool FsUtil::syncFile(const QString &path)
{
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = ::CreateFileW(nativePath(native), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return flushed;
#else
    return syncDescriptorOf(path, O_RDONLY);
#endif
}

bool FsUtil::syncOpenFile(QFile &file)
{
    const int fd = file.handle();
    if (fd < 0)
        return false;
#ifdef Q_OS_WIN
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) != 0;
#else
    return ::fsync(fd) == 0;
#endif
}

bool FsUtil::permissionsFrom(const QString &model, uint newFileMode, uint *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model)) {
        *mode = newFileMode;
        return true;
    }
#ifdef Q_OS_WIN
    const bool writable = QFile::permissions(model) & (QFile::WriteOwner | QFile::WriteUser);
    *mode = writable ? 0666 : 0444;
    return true;
#else
    struct stat info;
    if (::stat(QFile::encodeName(model).constData(), &info) != 0)
        return false;
    *mode = info.st_mode & KeptModeBits;
    return true;
#endif
}

bool FsUtil::syncFolder(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    return syncDescriptorOf(path, O_RDONLY | O_DIRECTORY);
#endif
}

bool FsUtil::syncRenamedFile(const QString &path)
{
#ifdef Q_OS_WIN
    return syncFile(path);
#else
    return syncFolder(folderOf(path));
#endif
}

bool FsUtil::syncsLater()
{
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

void FsUtil::startWriteBack(QFile &file, qint64 offset, qint64 length)
{
#ifdef Q_OS_LINUX
    const int fd = file.handle();
    if (fd >= 0 && offset >= 0 && length > 0)
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

bool FsUtil::takePermissionsOf(const QString &path, const QString &model)
{
#ifdef Q_OS_WIN
    return QFile::setPermissions(path, permissionsFor(path, model));
#else
    mode_t mode = 0;
    return modeFor(path, model, &mode) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
#endif
}

bool FsUtil::replaceFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    const QString target = QDir::toNativeSeparators(to);
    // Windows puts no file in the place of a read-only one (rename() on
    // POSIX does): the flag goes first, and comes back if the move fails.
    const DWORD attributes = ::GetFileAttributesW(nativePath(target));
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
                          && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (readOnly)
        ::SetFileAttributesW(nativePath(target), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (::MoveFileExW(nativePath(QDir::toNativeSeparators(from)), nativePath(target),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (readOnly) {
        const DWORD error = ::GetLastError();
        ::SetFileAttributesW(nativePath(target), attributes);
        ::SetLastError(error);
    }
    return false;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

bool FsUtil::exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool FsUtil::isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

bool FsUtil::isPrivate(const QString &path)
{
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    // The object itself, a link as the link: its own owner and access list.
    HANDLE file = ::CreateFileW(nativePath(native), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool isPrivate = isPrivateOpen(reinterpret_cast<qintptr>(file));
    ::CloseHandle(file);
    return isPrivate;
#else
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

bool FsUtil::isPrivateOpen(qintptr handle)
{
#ifdef Q_OS_WIN
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    BY_HANDLE_FILE_INFORMATION info;
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool read = ::GetFileInformationByHandle(file, &info)
                      && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                      && ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &access, nullptr, &descriptor)
                             == ERROR_SUCCESS;
    const bool isPrivate = read && isPrivateDescriptor(owner, access);
    ::LocalFree(descriptor);
    return isPrivate;
#else
    struct stat info;
    if (::fstat(int(handle), &info) != 0 || S_ISLNK(info.st_mode))
        return false;
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

FsUtil::Patience::Patience(int budgetMs)
    : m_leftMs(budgetMs)
{
}

bool FsUtil::Patience::waitAgain(const QString &path)
{
    if (m_leftMs <= 0 || stopped()) {
        m_busy = path;
        return false;
    }
    const int pause = qMin(m_nextPauseMs, m_leftMs);
    qInfo().noquote() << "busy, trying again in" << pause << "ms::" << path;
    if (m_notice)
        m_notice(path);
    for (int slept = 0; slept < pause; slept += PauseSliceMs) {
        if (stopped()) {
            m_busy = path;
            return false;
        }
        QThread::msleep(qMin(PauseSliceMs, pause - slept));
    }
    m_leftMs -= pause;
    m_nextPauseMs = qMin(m_nextPauseMs * 2, LongestPauseMs);
    if (stopped()) {
        m_busy = path;
        return false;
    }
    return true;
}

namespace {

QStringList componentsOf(const QString &relative)
{
    return relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString joined(const QStringList &components, qsizetype count)
{
    return components.mid(0, count).join(QLatin1Char('/'));
}

#ifndef Q_OS_WIN
// Whether `relative` is written as joined() writes it: no empty part.
bool isClean(const QString &relative)
{
    return !relative.startsWith(QLatin1Char('/')) && !relative.endsWith(QLatin1Char('/'))
           && !relative.contains(QLatin1String("//"));
}

// The folder that holds `relative` ("" for the root's own entries).
QString parentOf(const QString &relative)
{
    if (isClean(relative)) {
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : relative.left(slash);
    }
    const QStringList components = componentsOf(relative);
    return joined(components, components.size() - 1);
}

// The last part of `relative`.
QString nameOf(const QString &relative)
{
    if (isClean(relative))
        return relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    return componentsOf(relative).value(componentsOf(relative).size() - 1);
}
#endif

#ifdef Q_OS_WIN

bool isBusyError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
           || error == ERROR_ACCESS_DENIED;
}

QString nativeBeneath(const QString &root, const QString &relative)
{
    return QDir::toNativeSeparators(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
}

// Whether every folder on the way to `relative` (with `relative` itself
// when `andLast`) is reached without a reparse point; `obstacle` gets the
// first that is one.
bool wayIsClear(const QString &root, const QString &relative, bool andLast, QString *obstacle)
{
    const QStringList components = componentsOf(relative);
    const qsizetype folders = andLast ? components.size() : components.size() - 1;
    for (qsizetype i = 1; i <= folders; ++i) {
        const QString native = nativeBeneath(root, joined(components, i));
        const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(native.utf16()));
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return true;  // not there yet: nothing further can be in the way
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (obstacle)
                *obstacle = joined(components, i);
            return false;
        }
    }
    return true;
}

// Runs `operation` until it succeeds, fails for another reason than a busy
// file, or `patience` (when given) runs out.
template <typename Operation>
bool patiently(const QString &path, FsUtil::Patience *patience, Operation operation)
{
    for (;;) {
        if (operation())
            return true;
        if (!patience || !isBusyError(::GetLastError()) || !patience->waitAgain(path))
            return false;
    }
}

#else

bool isBusyError(int error)
{
    return error == EBUSY || error == ETXTBSY;
}

// A descriptor that closes itself, or one borrowed from KeptFolders.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    static Descriptor borrowed(int fd)
    {
        Descriptor descriptor(fd);
        descriptor.m_owned = false;
        return descriptor;
    }
    ~Descriptor() { closeOwned(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_owned(std::exchange(other.m_owned, true))
    {
    }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            closeOwned();
            m_fd = std::exchange(other.m_fd, -1);
            m_owned = std::exchange(other.m_owned, true);
        }
        return *this;
    }
    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // Hands an owned descriptor over (to KeptFolders), keeping it borrowed.
    int lend()
    {
        m_owned = false;
        return m_fd;
    }

private:
    void closeOwned()
    {
        if (m_fd >= 0 && m_owned)
            ::close(m_fd);
    }

    int m_fd;
    bool m_owned = true;
};

thread_local FsUtil::KeptFolders::Data *s_keptFolders = nullptr;

FsUtil::KeptFolders::Data *keptFoldersOf(const QString &root)
{
    for (FsUtil::KeptFolders::Data *kept = s_keptFolders; kept; kept = kept->outer) {
        if (kept->root == root)
            return kept;
    }
    return nullptr;
}

// The folder `relative` beneath `root`, opened one folder after the other
// without following a link; not open when that fails. `obstacle` gets the
// first folder on the way that is a link (and only that). While a
// KeptFolders object of the root lives, the folders on the way are kept and
// the walk begins at the deepest one kept.
Descriptor openFolderBeneath(const QString &root, const QString &relative, QString *obstacle = nullptr)
{
    FsUtil::KeptFolders::Data *kept = keptFoldersOf(root);
    if (kept && isClean(relative)) {
        // The folder itself is kept most of the time: no walk, no splitting.
        const auto found = kept->folders.constFind(relative);
        if (found != kept->folders.cend())
            return Descriptor::borrowed(found.value());
    }
    const QStringList components = componentsOf(relative);
    Descriptor folder;
    qsizetype reached = -1;  // components of the folder in hand
    for (qsizetype i = components.size(); kept && i >= 0 && reached < 0; --i) {
        const auto found = kept->folders.constFind(joined(components, i));
        if (found != kept->folders.cend()) {
            folder = Descriptor::borrowed(found.value());
            reached = i;
        }
    }
    const auto keep = [&](Descriptor &descriptor, qsizetype count) {
        if (kept && descriptor.isOpen() && kept->folders.size() < FsUtil::KeptFolders::MaxFolders)
            kept->folders.insert(joined(components, count), descriptor.lend());
    };
    if (reached < 0) {
        folder = Descriptor(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        keep(folder, 0);
        reached = 0;
    }
    for (qsizetype i = reached; i < components.size() && folder.isOpen(); ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        Descriptor next(::openat(folder.fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen() && (errno == ELOOP || errno == ENOTDIR) && obstacle) {
            struct stat info;
            if (::fstatat(folder.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                *obstacle = joined(components, i + 1);
        }
        keep(next, i + 1);
        folder = std::move(next);
    }
    return folder;
}

// Forgets the kept folder `relative` and those beneath it, once it is gone.
void forgetKeptFolder(const QString &root, const QString &relative)
{
    FsUtil::KeptFolders::Data *kept = keptFoldersOf(root);
    if (!kept)
        return;
    const QString beneath = relative + QLatin1Char('/');
    for (auto folder = kept->folders.begin(); folder != kept->folders.end();) {
        if (folder.key() == relative || folder.key().startsWith(beneath)) {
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

template <typename Operation>
bool patiently(const QString &path, FsUtil::Patience *patience, Operation operation)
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
    return FsUtil::syncFoldersBeneath(root, folders);
}

#endif

} // namespace

FsUtil::Entry FsUtil::entryBeneath(const QString &root, const QString &relative)
{
#ifdef Q_OS_WIN
    if (!wayIsClear(root, relative, false, nullptr))
        return Entry::Unreachable;
    const QString native = nativeBeneath(root, relative);
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(native.utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Entry::Missing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::File;
#else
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
#endif
}

QString FsUtil::linkOnTheWay(const QString &root, const QString &relative)
{
    QString obstacle;
#ifdef Q_OS_WIN
    wayIsClear(root, relative, false, &obstacle);
#else
    openFolderBeneath(root, parentOf(relative), &obstacle);
#endif
    return obstacle;
}

bool FsUtil::moveBeneath(const QString &root, const QString &from, const QString &to,
                         QSet<QString> *unsynced, Patience *patience)
{
#ifdef Q_OS_WIN
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, from, false, nullptr) || !wayIsClear(root, to, false, nullptr)
        || entryBeneath(root, to) != Entry::Missing)
        return false;
    // Without MOVEFILE_REPLACE_EXISTING: a name that appeared in the meantime
    // is never overwritten. Without MOVEFILE_COPY_ALLOWED: a move, never a copy.
    const QString nativeFrom = nativeBeneath(root, from);
    const QString nativeTo = nativeBeneath(root, to);
    return patiently(from, patience, [&] {
        return ::MoveFileExW(reinterpret_cast<const wchar_t *>(nativeFrom.utf16()),
                             reinterpret_cast<const wchar_t *>(nativeTo.utf16()), MOVEFILE_WRITE_THROUGH)
               != 0;
    });
#else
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
            errno = EEXIST;
            return -1;
        }
        return ::renameat(fromFolder.fd(), fromName.constData(), toFolder.fd(), toName.constData());
    });
    return moved && changedFolders(root, {parentOf(from), parentOf(to)}, unsynced);
#endif
}

bool FsUtil::removeBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced,
                           Patience *patience)
{
#ifdef Q_OS_WIN
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, relative, false, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    const wchar_t *path = reinterpret_cast<const wchar_t *>(native.utf16());
    // A read-only file (a replaced file keeps that flag) cannot be deleted as it is.
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return patiently(relative, patience, [&] { return ::DeleteFileW(path) != 0; });
#else
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    if (!folder.isOpen())
        return false;
    return patiently(relative, patience, [&] { return ::unlinkat(folder.fd(), name.constData(), 0); })
           && changedFolders(root, {parentOf(relative)}, unsynced);
#endif
}

bool FsUtil::makeFolderBeneath(const QString &root, const QString &relative, QSet<QString> *unsynced)
{
#ifdef Q_OS_WIN
    Q_UNUSED(unsynced);
    if (!wayIsClear(root, relative, false, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    return ::CreateDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr) != 0;
#else
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    return folder.isOpen() && ::mkdirat(folder.fd(), name.constData(), 0777) == 0
           && changedFolders(root, {parentOf(relative)}, unsynced);
#endif
}

bool FsUtil::removeFolderBeneath(const QString &root, const QString &relative)
{
#ifdef Q_OS_WIN
    if (!wayIsClear(root, relative, true, nullptr))
        return false;
    const QString native = nativeBeneath(root, relative);
    return ::RemoveDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16())) != 0;
#else
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    if (!folder.isOpen() || ::unlinkat(folder.fd(), name.constData(), AT_REMOVEDIR) != 0)
        return false;
    forgetKeptFolder(root, relative);
    return ::fsync(folder.fd()) == 0 || errno == EINVAL;
#endif
}

bool FsUtil::syncFoldersBeneath(const QString &root, const QSet<QString> &folders)
{
#ifdef Q_OS_WIN
    Q_UNUSED(root);
    Q_UNUSED(folders);
    return true;
#else
    // Opened here (KeptFolders is this thread's), synced side by side.
    std::vector<Descriptor> opened;
    opened.reserve(size_t(folders.size()));
    bool synced = true;
    for (const QString &relative : folders) {
        opened.push_back(openFolderBeneath(root, relative));
        synced = opened.back().isOpen() && synced;
    }
    // Some file systems cannot sync a folder (EINVAL): there is nothing more to do then.
    return FsUtil::sideBySide(int(opened.size()), [&opened](int i) {
               return !opened[size_t(i)].isOpen() || ::fsync(opened[size_t(i)].fd()) == 0 || errno == EINVAL;
           })
           && synced;
#endif
}

QString FsUtil::identityBeneath(const QString &root, const QString &relative)
{
#ifdef Q_OS_WIN
    if (!wayIsClear(root, relative, false, nullptr))
        return QString();
    const QString native = nativeBeneath(root, relative);
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QString();
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!known)
        return QString();
    const quint64 index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const quint64 size = (quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const quint64 written = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return QStringLiteral("%1:%2:%3:%4").arg(info.dwVolumeSerialNumber).arg(index).arg(size).arg(written);
#else
    QByteArray name;
    const Descriptor folder = openParentBeneath(root, relative, &name);
    struct stat info;
    if (!folder.isOpen() || ::fstatat(folder.fd(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return QString();
    return QStringLiteral("%1:%2:%3:%4.%5")
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino))
        .arg(qint64(info.st_size))
        .arg(qint64(info.st_mtim.tv_sec))
        .arg(qint64(info.st_mtim.tv_nsec));
#endif
}

FsUtil::KeptFolders::KeptFolders(const QString &root)
    : d(std::make_unique<Data>())
{
#ifdef Q_OS_WIN
    Q_UNUSED(root);
#else
    d->root = root;
    d->outer = std::exchange(s_keptFolders, d.get());
#endif
}

void FsUtil::KeptFolders::keep(const QString &relative, int descriptor)
{
#ifdef Q_OS_WIN
    Q_UNUSED(relative);
    Q_UNUSED(descriptor);
#else
    const auto known = d->folders.constFind(relative);
    if (known != d->folders.cend() && !d->lent.contains(known.value()))
        ::close(known.value());
    d->folders.insert(relative, descriptor);
    d->lent.insert(descriptor);
#endif
}

FsUtil::KeptFolders::~KeptFolders()
{
#ifndef Q_OS_WIN
    for (const int fd : std::as_const(d->folders)) {
        if (!d->lent.contains(fd))
            ::close(fd);
    }
    // Made and gone in the order of a stack, as scoped objects are.
    s_keptFolders = d->outer;
#endif
}
