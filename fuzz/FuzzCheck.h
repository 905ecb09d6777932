#pragma once
// A check that survives release builds: a broken invariant is a finding, so
// it must stop the fuzzer with a message and keep the input.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                              \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, \
                         what, #cond);                                                      \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)
