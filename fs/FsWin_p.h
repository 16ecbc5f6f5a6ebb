#pragma once

// What the Windows halves of the fs/ classes share; not for use outside fs/.

#include <QString>

namespace FsWin {

// A path in Windows' separators, as the wide-character calls take it.
inline const wchar_t *nativePath(const QString &native)
{
    return reinterpret_cast<const wchar_t *>(native.utf16());
}

} // namespace FsWin
