#pragma once

// ArrivalDigest went down to the download engine, which hashes a file as it
// arrives; this name stays for the code that still includes it from here.
#include "download/ArrivalDigest.h"
