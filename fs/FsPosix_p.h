#pragma once

// What the POSIX halves of the fs/ classes share; not for use outside fs/.

#include "fs/KeptFolders.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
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

// The KeptFolders object of `root` that lives on this thread, the one made
// last when there are several; nullptr when there is none.
KeptFolders::Data *keptFoldersOf(const QString &root);

} // namespace FsPosix

// The folders that a KeptFolders object keeps, by their path relative to its root.
struct KeptFolders::Data
{
    QString root;
    QHash<QString, int> folders;
    QSet<int> lent;  // descriptors that their holders close (keep())
    Data *outer = nullptr;  // the object made before on the same thread
};
