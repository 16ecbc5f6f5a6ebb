// Preloaded into the updater by an end-to-end test: fsync() of a file in a
// staging folder whose name ends in "-" and $KOLU_E2E_FAIL_SYNC_OF fails with
// EIO, as it does when the disk could not take the file's bytes (a
// write-back error). Every other fsync() is the system's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isFailingFile(int fd)
{
    const char *name = std::getenv("KOLU_E2E_FAIL_SYNC_OF");
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (!name || !*name || length <= 0)
        return false;
    path[length] = '\0';
    const char *base = std::strrchr(path, '/');
    const char *dash = base ? std::strchr(base, '-') : nullptr;
    return dash && std::strstr(path, "/.kolu-update-") && std::strcmp(dash + 1, name) == 0;
}

} // namespace

extern "C" int fsync(int fd)
{
    if (isFailingFile(fd)) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return real ? real(fd) : -1;
}
