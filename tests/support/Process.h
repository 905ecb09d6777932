#pragma once
// Counts of this process's descriptors, threads and memory, read from /proc,
// for tests that check nothing is left behind. Linux only. Any thread.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace tests {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

/// Open descriptors of this process (entries of /proc/self/fd, less the
/// one the listing itself holds).
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

/// Threads of this process. Sanitizer runtimes start a thread of their own
/// with the first thread the program makes; a baseline taken before any
/// thread exists should call StartRuntimeThreads() first.
inline int Threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

inline void StartRuntimeThreads() {
    std::thread([] {}).join();
}

/// Resident memory in KiB (VmRSS).
inline long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace tests
