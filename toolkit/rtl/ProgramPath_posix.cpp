/*
 * Reads the path from the kernel's link to the running executable.
 */
#include "toolkit/rtl/ProgramPath.h"

#include <unistd.h>

#include <array>

String ProgramPath() {
#if defined(__linux__)
    std::array<char, 4096> buf{};
    const auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink writes no terminator, so n gives the length.
    if (n > 0) return String(buf.data(), static_cast<std::size_t>(n));
#endif
    return "<program>";
}
