#include "fs/KeptFolders.h"

#include "fs/KeptFolders_p.h"

#include <unistd.h>

#include <utility>

namespace {

// The objects alive on this thread, the one made last first.
thread_local KeptFolders::Data *s_keptFolders = nullptr;

} // namespace

KeptFolders::Data *KeptFolders::Data::of(const QString &root)
{
    for (KeptFolders::Data *kept = s_keptFolders; kept; kept = kept->outer) {
        if (kept->root == root)
            return kept;
    }
    return nullptr;
}

KeptFolders::KeptFolders(const QString &root)
    : d(std::make_unique<Data>())
{
    d->root = root;
    d->outer = std::exchange(s_keptFolders, d.get());
}

void KeptFolders::keep(const QString &relative, int descriptor)
{
    const auto known = d->folders.constFind(relative);
    if (known != d->folders.cend() && !d->lent.contains(known.value()))
        ::close(known.value());
    d->folders.insert(relative, descriptor);
    d->lent.insert(descriptor);
}

KeptFolders::~KeptFolders()
{
    for (const int fd : std::as_const(d->folders)) {
        if (!d->lent.contains(fd))
            ::close(fd);
    }
    // Made and gone in the order of a stack, as scoped objects are.
    s_keptFolders = d->outer;
}
