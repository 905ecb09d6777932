#pragma once
// Where a lock-step transfer's thread runs while it waits asleep for a peer
// on this machine. With no core to spare, the kernel wakes the client on
// the waker's core, or on the core it last ran on; and a thread woken by
// the client's datagram mostly runs on the client's CPU (a socket's
// wake-up is a synchronous one, which the scheduler serves on the waker's
// CPU). Kept there, the server wakes the client on the CPU it last ran on
// at the next block, and with no idle core to move to the client stays:
// the two hand one core to each other at each block, and no wake-up
// crosses cores. Left to roam, each of them is woken now and then behind
// another core's busy thread, and the rounds of one download differ 2-4x
// (bench/results/busy.md). So the thread is pinned where it woke while it
// sleeps for such a peer, and runs anywhere again when it polls (the client
// then has a core of its own), when the peer is elsewhere, and when the
// transfer ends. Every kLookEvery sleeping waits one wait runs unpinned, so
// the thread can follow a client the kernel moved. Pure: the caller does
// what each step says.
#include <cstdint>

#include "tftp/WaitChoice.h"

namespace tftp {

class PlaceChoice {
public:
    enum class Step { Keep, Pin, Unpin };

    /// Sleeping waits between two looks at where the client runs.
    static constexpr std::uint32_t kLookEvery = 64;

    /// One wait for the peer ended; mode: how the next wait is made.
    /// peerLocal: the peer is on this machine. Pin: keep the thread on the
    /// CPU it runs on now; Unpin: let it run anywhere.
    Step waited(WaitChoice::Mode mode, bool peerLocal) {
        if (mode != WaitChoice::Mode::Sleep || !peerLocal) return pinned_ ? unpin() : Step::Keep;
        if (!pinned_) {
            pinned_ = true;
            sincePin_ = 0;
            return Step::Pin;
        }
        return ++sincePin_ >= kLookEvery ? unpin() : Step::Keep;
    }

    /// The transfer stops waiting for good.
    Step ended() { return pinned_ ? unpin() : Step::Keep; }

    /// Whether the last step left the thread pinned.
    bool pinned() const { return pinned_; }

private:
    Step unpin() {
        pinned_ = false;
        return Step::Unpin;
    }

    bool pinned_ = false;
    std::uint32_t sincePin_ = 0;
};

}  // namespace tftp
