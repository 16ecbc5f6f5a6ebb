#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#endif

// Lets everybody write the folder `path` and what it holds: on POSIX every
// permission bit, on Windows an entry for Everyone in its access list.
inline bool letEverybodyWrite(const QString &path)
{
#ifdef Q_OS_WIN
    std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &current, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(everyone);
    EXPLICIT_ACCESS_W grant = {};
    grant.grfAccessPermissions = FILE_GENERIC_WRITE | DELETE;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL updated = nullptr;
    const bool done = ::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &sidSize)
                      && ::SetEntriesInAclW(1, &grant, current, &updated) == ERROR_SUCCESS
                      && ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, updated, nullptr)
                             == ERROR_SUCCESS;
    ::LocalFree(updated);
    ::LocalFree(descriptor);
    return done;
#else
    return QFile::setPermissions(path, QFile::Permissions(0x7777));
#endif
}
