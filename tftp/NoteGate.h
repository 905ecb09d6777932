#pragma once
// A rate limit for a note that a flood would repeat: at most one in a
// second reaches the log, so a hostile sender cannot fill it.
#include <chrono>
#include <cstdint>

namespace tftp {

/// Lets a note through at most once a second. Not thread-safe: its owner
/// guards it with the lock that guards the note's other state.
class NoteGate {
public:
    /// True when a note may be told at `now` (and marks it told); false
    /// within a second of the last one let through.
    bool due(std::chrono::steady_clock::time_point now) {
        if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) return false;
        last_ = now;
        return true;
    }

private:
    std::chrono::steady_clock::time_point last_{};
};

/// A running count told at most once a second: each note gives how many
/// were added since the last one. Guarded by its owner's lock.
class CountedNote {
public:
    /// The count added since the last note, when it is not zero and a note
    /// is due at `now`; zero otherwise (and nothing is marked told).
    std::uint64_t take(std::uint64_t total, std::chrono::steady_clock::time_point now) {
        if (total == told_ || !gate_.due(now)) return 0;
        const auto added = total - told_;
        told_ = total;
        return added;
    }

private:
    NoteGate gate_;
    std::uint64_t told_ = 0;
};

}  // namespace tftp
