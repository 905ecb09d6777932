// The free-space check for announced uploads: it takes what fits and what
// leaves the margin, and what a client learns from its answers (where the
// line lies) tells the free space no finer than the granularity.
#include <gtest/gtest.h>

#include <limits>

#include "tftp/FreeSpace.h"

using namespace tftp;

namespace {

constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// The line a client finds by bisecting the announced size, as it would with
// refused requests: the largest size that is answered "fits".
std::int64_t Bisect(std::int64_t available) {
    std::int64_t fits = 0, refused = std::int64_t{1} << 50;
    while (refused - fits > 1) {
        const std::int64_t mid = fits + (refused - fits) / 2;
        (mid <= LargestFittingUpload(available) ? fits : refused) = mid;
    }
    return fits;
}

}  // namespace

TEST(tftp_FreeSpace, TakesWhatLeavesTheMarginAndNoMore) {
    struct Row {
        std::int64_t available;
        std::int64_t fits, refused;
    } rows[] = {
        {512 * MiB, 480 * MiB, 487 * MiB},  // 5 % margin, 32 MiB steps
        {100 * GiB, 99 * GiB, 100 * GiB - 63 * MiB},  // margin at most 64 MiB
        {10 * MiB, 9 * MiB, 10 * MiB},
        {0, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.available);
        EXPECT_LE(row.fits, LargestFittingUpload(row.available));
        EXPECT_GT(row.refused, LargestFittingUpload(row.available));
    }
    EXPECT_EQ(LargestFittingUpload(-1), std::numeric_limits<std::int64_t>::max()) << "unknown free space";
}

TEST(tftp_FreeSpace, BisectingTheAnswersCannotFindTheFreeSpaceBelowTheGranularity) {
    // A client that bisects the line finds the same line for every free
    // space within a step of the granularity: it learns the free space to a
    // step (32 MiB at 512 MiB, at most 64 MiB), never to the byte.
    for (const std::int64_t base : {512 * MiB - 26 * MiB, 512 * MiB, 3 * GiB + 7, 40 * MiB + 12345, 200 * GiB}) {
        SCOPED_TRACE(base);
        const std::int64_t step = FreeSpaceGranularity(base);
        EXPECT_GE(step, std::min<std::int64_t>(base / 32, 64 * MiB));
        const std::int64_t line = Bisect(base);
        EXPECT_EQ(line % step, 0);
        // Free spaces that answer every request alike: a run at least half
        // a step wide around base (the margin moves the line a little).
        std::int64_t alike = 0;
        for (std::int64_t delta = -step; delta <= step; delta += step / 64)
            if (Bisect(base + delta) == line) alike += step / 64;
        EXPECT_GE(alike, step / 2) << "the line moves with less than half a step of free space";
    }
}
