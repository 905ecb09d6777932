#pragma once
// Deadlines for waiting on an event, scaled to the build: a sanitizer makes
// every memory access and lock dearer, so a wait that an optimised build
// meets in a second can take several under ThreadSanitizer on a loaded
// machine. A deadline is a ceiling on a wait, never a measure of speed (that
// is the benchmarks' part), so a longer one only makes a failing test slower
// to fail. TFTP_TEST_TIME_SCALE (a whole number, default 1) stretches them
// further on a machine slower still.
#include <chrono>
#include <cstdlib>

namespace tests {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kBuildSlowdown = 5;
#elif __has_feature(address_sanitizer)
inline constexpr int kBuildSlowdown = 2;
#else
inline constexpr int kBuildSlowdown = 1;
#endif
#else
inline constexpr int kBuildSlowdown = 1;
#endif

/// The build's slowdown times TFTP_TEST_TIME_SCALE. Any thread.
inline int TimeScale() {
    static const int scale = [] {
        const char* s = std::getenv("TFTP_TEST_TIME_SCALE");
        const long n = s ? std::strtol(s, nullptr, 10) : 1;
        return kBuildSlowdown * static_cast<int>(n >= 1 && n <= 100 ? n : 1);
    }();
    return scale;
}

/// d stretched for this build and machine. Any thread.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds d) { return d * TimeScale(); }

}  // namespace tests
