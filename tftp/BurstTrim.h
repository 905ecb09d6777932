#pragma once
// When to hand the allocator's cached memory back to the system
// (ReleaseFreeMemory): once a burst of work in flight (a flood of requests,
// a lab booting) has drained, though a few long transfers may still run,
// so its freed memory does not stay with the process for as long as it
// serves. Trimming takes milliseconds, so it waits for a burst worth it
// and happens once for each. Pure; its caller serialises the calls.
#include <algorithm>
#include <cstddef>

namespace tftp {

class BurstTrim {
public:
    /// A peak of work in flight at least this high is a burst.
    static constexpr std::size_t kBurst = 256;

    /// The count of work in flight rose to count.
    void rose(std::size_t count) { peak_ = std::max(peak_, count); }
    /// The count fell to count: true when a burst has drained to a
    /// sixteenth of its peak, once for each burst.
    bool fell(std::size_t count) {
        if (peak_ < kBurst || count > peak_ / 16) return false;
        peak_ = count;
        return true;
    }

private:
    std::size_t peak_ = 0;  ///< the highest count since the last trim
};

}  // namespace tftp
