#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/mount.h>
#endif

// A file that the system refuses to move or remove while it is held, as a
// file in use, and that stays the same file meanwhile: on Windows held open
// without leave to delete it, on Linux bound over itself (a mount point,
// which a test can make only in a user and mount namespace of its own:
// `unshare -Urm`, as CTest's *_busyfile tests run it). Held and let go from
// any thread.
class HeldFile
{
public:
    HeldFile() = default;
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { release(); }

    bool hold(const QString &path)
    {
        m_path = path;
#ifdef Q_OS_WIN
        m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                 GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        m_held = m_handle != INVALID_HANDLE_VALUE;
#else
        const QByteArray name = QFile::encodeName(path);
        m_held = ::mount(name.constData(), name.constData(), nullptr, MS_BIND, nullptr) == 0;
#endif
        return m_held;
    }
    bool isHeld() const { return m_held; }
    void release()
    {
        if (!m_held.exchange(false))
            return;
#ifdef Q_OS_WIN
        ::CloseHandle(m_handle);
#else
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
#endif
    }

private:
    QString m_path;
    std::atomic_bool m_held{false};
#ifdef Q_OS_WIN
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#endif
};
