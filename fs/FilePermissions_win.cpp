#include "fs/FilePermissions.h"

#include "fs/FsWin_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <iterator>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

using FsWin::nativePath;

namespace {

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

// See FilePermissions::isPrivate(): `owner` and `access` of a file or folder.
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

} // namespace

bool FilePermissions::permissionsFrom(const QString &model, uint newFileMode, uint *mode)
{
    if (model.isEmpty() || !QFileInfo::exists(model)) {
        *mode = newFileMode;
        return true;
    }
    const bool writable = QFile::permissions(model) & (QFile::WriteOwner | QFile::WriteUser);
    *mode = writable ? 0666 : 0444;
    return true;
}

bool FilePermissions::takePermissionsOf(const QString &path, const QString &model)
{
    return QFile::setPermissions(path, permissionsFor(path, model));
}

bool FilePermissions::isPrivate(const QString &path)
{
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
}

bool FilePermissions::isPrivateOpen(qintptr handle)
{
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
}
