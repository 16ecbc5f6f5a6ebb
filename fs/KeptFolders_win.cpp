#include "fs/KeptFolders.h"

// Windows checks the way to every name just before each operation: there is
// nothing to keep.
struct KeptFolders::Data
{
};

KeptFolders::KeptFolders(const QString &root)
    : d(std::make_unique<Data>())
{
    Q_UNUSED(root);
}

void KeptFolders::keep(const QString &relative, int descriptor)
{
    Q_UNUSED(relative);
    Q_UNUSED(descriptor);
}

KeptFolders::~KeptFolders() = default;
