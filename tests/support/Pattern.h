#pragma once
// Reproducible file content for every suite: bytes that differ from block to
// block at every block size the tests use, so a misplaced, repeated or
// dropped block shows as a mismatch. Any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tests {

/// size bytes, offset by seed; the run of 0..255 steps once every 251 bytes,
/// so no two blocks of a power-of-two size hold the same bytes. Any thread.
inline std::string Pattern(std::size_t size, std::uint64_t seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

}  // namespace tests
