#include "toolkit/rtl/FreeMemory.h"

// Any C library header defines __GLIBC__ (through <features.h>); without
// one before the test below, the trim compiles to nothing on glibc.
#include <cstdlib>

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(_WIN32)
    _heapmin();
#endif
}
