#pragma once

// What the POSIX halves of the fs/ classes share; not for use outside fs/.

#include <QFileInfo>
#include <QString>

#include <unistd.h>

#include <utility>

namespace FsPosix {

inline QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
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

} // namespace FsPosix
