#include "fs/OpenFileLimit.h"

#include <QtGlobal>

namespace {

// A QFile's handle() is a descriptor of the C runtime, made the first time
// it is asked for, and the runtime's table of descriptors is fixed: 2048 in
// msvcrt, 8192 in the universal CRT. The kernel's handles have no small
// limit, but every file whose handle() is taken counts there.
#ifdef _UCRT
constexpr int RuntimeDescriptors = 8192;
#else
constexpr int RuntimeDescriptors = 2048;
#endif

} // namespace

int OpenFileLimit::allow(int wanted)
{
    return qBound(Least, RuntimeDescriptors - Reserve, qMax(Least, wanted));
}
