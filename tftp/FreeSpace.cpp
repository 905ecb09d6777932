/*
 * Computes a coarse upload limit from a volume's free bytes; the step grows with the free space.
 */
#include "tftp/FreeSpace.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace tftp {

std::int64_t FreeSpaceGranularity(std::int64_t available) {
    constexpr std::int64_t kFinest = std::int64_t{64} << 10, kCoarsest = std::int64_t{64} << 20;
    if (available <= 0) return kFinest;
    const auto power = static_cast<std::int64_t>(std::bit_floor(static_cast<std::uint64_t>(available)));
    return std::clamp(power / 16, kFinest, kCoarsest);
}

std::int64_t LargestFittingUpload(std::int64_t available) {
    if (available < 0) return std::numeric_limits<std::int64_t>::max();
    const std::int64_t margin = std::min<std::int64_t>(std::int64_t{64} << 20, available / 20);
    const std::int64_t step = FreeSpaceGranularity(available);
    // Integer division rounds down. With 1 GiB free the margin is 51.2 MiB and the step 64 MiB, so
    // 972.8 MiB becomes 960 MiB.
    return (available - margin) / step * step;
}

}  // namespace tftp
