// When the engine hands its cached memory back: once a burst of work in
// flight has drained to a sixteenth of its peak, once a burst.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "tftp/BurstTrim.h"

using namespace tftp;

namespace {
// Rises to peak, then falls one by one; returns the counts a trim fell at.
std::vector<std::size_t> Trims(BurstTrim& trim, std::size_t peak) {
    for (std::size_t n = 1; n <= peak; ++n) trim.rose(n);
    std::vector<std::size_t> at;
    for (std::size_t n = peak; n-- > 0;)
        if (trim.fell(n)) at.push_back(n);
    return at;
}
}  // namespace

TEST(tftp_BurstTrim, TrimsOnceABurstHasDrainedAndNeverForLessThanABurst) {
    struct Case {
        std::size_t peak;
        std::vector<std::size_t> trims;
    };
    const Case cases[] = {
        {BurstTrim::kBurst - 1, {}},        // a busy moment, not a burst: trimming would cost more than it frees
        {BurstTrim::kBurst, {16}},          // a sixteenth of the peak left running
        {4096, {256, 16}},                  // what it left running is a burst of its own
    };
    for (const auto& c : cases) {
        BurstTrim trim;
        EXPECT_EQ(Trims(trim, c.peak), c.trims) << "peak " << c.peak;
    }
}

TEST(tftp_BurstTrim, TheNextBurstIsMeasuredFromWhatWasLeft) {
    BurstTrim trim;
    ASSERT_EQ(Trims(trim, 512), (std::vector<std::size_t>{32}));
    // A few more come and go after the trim: no second trim for them.
    for (std::size_t n = 1; n <= 40; ++n) trim.rose(n);
    for (std::size_t n = 40; n-- > 0;) EXPECT_FALSE(trim.fell(n)) << n;
    EXPECT_EQ(Trims(trim, 300), (std::vector<std::size_t>{18}));
}
