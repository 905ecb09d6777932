#pragma once
// Reproducible file content for every suite: seeded pseudo-random bytes, the
// same for the same size and seed, so a misplaced, repeated or dropped block
// shows as a mismatch at every block size and every distance (a formula with
// a period would hide a block misplaced by a multiple of it). Any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tests {

/// size bytes drawn from seed; byte i depends only on seed and i. Any thread.
inline std::string Pattern(std::size_t size, std::uint64_t seed = 0) {
    std::string s(size, '\0');
    for (std::size_t word = 0; word * 8 < size; ++word) {
        // splitmix64 of (seed, word): every 8-byte word stands alone.
        std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + (word + 1) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && word * 8 + k < size; ++k) s[word * 8 + k] = static_cast<char>(z >> (8 * k));
    }
    return s;
}

}  // namespace tests
