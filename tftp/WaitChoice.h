#pragma once
// How a transfer waits for its peer's next datagram: by polling its socket
// (it holds its core and sees the answer the moment it lands), or by
// sleeping in the reactor (the core is free; a wake-up is paid). On an idle
// machine polling wins by 2x and more: the client runs on another core, and
// a wake-up from a core that slept deeply costs more than the client takes
// to answer. On a machine whose cores are all busy it loses: the kernel
// puts the client it just woke on the poller's own core, where it waits
// until the poller is pre-empted, and a poller that has run for long is the
// last to get its core back, while a sleeper woken by the answer runs at
// once; and a poller takes a core from the client itself when there is
// none to spare. So polling goes on only while it pays, told by what the
// caller reads after each run of polled waits: the threads the machine has
// ready to run against its cores (a core must be left for the client), how
// often the poller was pre-empted (someone else wanted its core), and how
// often a poll ran out before the answer came (the peer is slower than a
// poll). Any one of them says no, and the transfer sleeps for a while,
// longer each time in a row; then polling is tried again if the machine
// has a core to spare by then (else the sleep goes on), so a machine whose
// load comes and goes gets each in its turn. Pure: the caller reads
// the counts, nothing here reads a clock or the scheduler.
#include <cstdint>
#include <optional>

namespace tftp {

class WaitChoice {
public:
    enum class Mode { Poll, Sleep };

    /// Polled waits between two looks at the counts.
    static constexpr std::uint32_t kCheckEvery = 64;
    /// More pre-emptions than this in a run of kCheckEvery polled waits: the
    /// core is wanted by others (a client sharing it is pre-empted into
    /// once a block).
    static constexpr std::uint32_t kMaxPreemptions = kCheckEvery / 8;
    /// More polls than this that ran out before the answer: the peer is slower.
    static constexpr std::uint32_t kMaxMisses = kCheckEvery / 2;
    /// Sleeping waits before polling is tried again; doubled for every
    /// failed try in a row, up to kLongestSleep.
    static constexpr std::uint32_t kFirstSleep = 1024;
    static constexpr std::uint32_t kLongestSleep = 65536;

    /// The mode to wait in now.
    Mode mode() const { return sleepLeft_ > 0 ? Mode::Sleep : Mode::Poll; }

    /// One wait ended. In Poll mode: whether the poll ran out before the
    /// answer came. Returns true when the caller must now call check():
    /// after kCheckEvery polled waits, with the pre-emptions counted since
    /// the last check, and when a sleep ends, before polling is tried again.
    bool waited(bool missed) {
        if (sleepLeft_ > 0) {
            if (--sleepLeft_ > 0) return false;
            polled_ = misses_ = 0;
            return true;
        }
        misses_ += missed;
        return ++polled_ >= kCheckEvery;
    }

    /// The pre-emptions the poller suffered over the last kCheckEvery polled
    /// waits (the caller's count since its last check), and the cores left
    /// once every thread ready to run has one (the poller itself counted
    /// among them); either unknown where the platform does not tell, and
    /// then the rest decide.
    /// At the end of a sleep only the spare cores count (nothing was
    /// polled): with none, the sleep goes on at once, since a try would
    /// hold the core the client was woken onto for every one of its
    /// kCheckEvery polls.
    void check(std::optional<std::int64_t> preemptions, std::optional<std::int64_t> spareCores) {
        const bool coreToSpare = !spareCores || *spareCores >= 1;
        if (polled_ == 0) {
            if (!coreToSpare) sleepAgain();
            return;
        }
        const bool pays = misses_ <= kMaxMisses && (!preemptions || *preemptions <= kMaxPreemptions) && coreToSpare;
        polled_ = misses_ = 0;
        if (pays) {
            nextSleep_ = kFirstSleep;
            return;
        }
        sleepAgain();
    }

private:
    void sleepAgain() {
        sleepLeft_ = nextSleep_;
        nextSleep_ = nextSleep_ * 2 > kLongestSleep ? kLongestSleep : nextSleep_ * 2;
    }

    std::uint32_t polled_ = 0;
    std::uint32_t misses_ = 0;
    std::uint32_t sleepLeft_ = 0;
    std::uint32_t nextSleep_ = kFirstSleep;
};

}  // namespace tftp
