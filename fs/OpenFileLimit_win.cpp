#include "fs/OpenFileLimit.h"

#include <QtGlobal>

int OpenFileLimit::allow(int wanted)
{
    // Files are opened as handles of their own, which no small limit counts.
    return qMax(Least, wanted);
}
