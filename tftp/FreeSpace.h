#pragma once
// Whether an upload's announced size (RFC 2349 tsize) fits the free space of
// its volume. The answer is all a client learns, and an answer to the byte
// would let a few refused requests bisect the free space exactly; so the
// line is drawn at a granularity of the free space itself and moves only
// when the free space crosses a step. Pure: any thread.
#include <cstdint>

namespace tftp {

/// The step the line moves in for a volume with available bytes free: a
/// sixteenth of the largest power of two not above available, within
/// [64 KiB, 64 MiB].
std::int64_t FreeSpaceGranularity(std::int64_t available);

/// The largest announced size that fits: the free space less a margin (5 %
/// of it, at most 64 MiB) that an upload must leave free, rounded down to
/// the granularity. available < 0 (unknown) has no limit (INT64_MAX).
std::int64_t LargestFittingUpload(std::int64_t available);

}  // namespace tftp
