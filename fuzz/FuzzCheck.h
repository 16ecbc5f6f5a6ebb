#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target holds its parser to: when it fails, the target
// aborts, which libFuzzer reports as a crash with the input that did it.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
