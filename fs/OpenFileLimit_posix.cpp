/*
 * Reads the soft limit on descriptors, raises it when it falls short of the request plus Reserve,
 * and answers from whichever limit then holds.
 */
#include "fs/OpenFileLimit.h"

#include <QtGlobal>

#include <sys/resource.h>

int OpenFileLimit::allow(int wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return qMax(Least, qMin(wanted, 1024 - Reserve));
    const rlim_t needed = rlim_t(wanted) + Reserve;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : qMin(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return qMax(Least, wanted);
    // With a limit of 1024 left in place and 5000 wanted, this gives 1024 - 256 = 768.
    return qBound(Least, int(limit.rlim_cur) - Reserve, qMax(Least, wanted));
}
