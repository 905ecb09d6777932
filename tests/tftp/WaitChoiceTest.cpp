// Polling against sleeping for the peer's answer: polling goes on while it
// pays, stops when the core is wanted or the peer is slow, and is tried
// again later, longer apart after each failed try.
#include <gtest/gtest.h>

#include <optional>

#include "tftp/WaitChoice.h"

using namespace tftp;
using Mode = WaitChoice::Mode;

namespace {

struct Machine {
    std::optional<std::int64_t> preemptionsPerCheck;  ///< over kCheckEvery polled waits; none: not known
    std::uint32_t missesPerCheck;
    std::optional<std::int64_t> spareCores = 8;
};

/// n waits on machine m; returns how many were polled.
std::uint32_t Feed(WaitChoice& c, std::uint32_t n, Machine m) {
    std::uint32_t polled = 0, inRun = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const bool poll = c.mode() == Mode::Poll;
        polled += poll;
        const bool missed = poll && inRun++ < m.missesPerCheck;
        if (c.waited(missed)) {
            c.check(m.preemptionsPerCheck, m.spareCores);
            inRun = 0;
        }
    }
    return polled;
}

}  // namespace

TEST(tftp_WaitChoice, PollsOnlyWhileItPays) {
    constexpr auto kCheck = WaitChoice::kCheckEvery;
    struct Row {
        const char* machine;
        Machine m;
        bool polls;
    } rows[] = {
        {"idle: never pre-empted, the peer answers within the spin", {0, 0}, true},
        {"a few pre-emptions and misses: the edge of still paying", {WaitChoice::kMaxPreemptions, WaitChoice::kMaxMisses}, true},
        {"busy: the client woken onto our core pre-empts us every block", {kCheck, 0}, false},
        {"busy, one pre-emption too many", {WaitChoice::kMaxPreemptions + 1, 0}, false},
        {"a peer slower than the spin", {0, kCheck}, false},
        {"every core taken: the client would wait for ours", {0, 0, 0}, false},
        {"every core taken and more", {0, 0, -7}, false},
        {"one core to spare for the client", {0, 0, 1}, true},
        {"no counts on this platform, the peer fast", {std::nullopt, 0, std::nullopt}, true},
        {"no counts on this platform, the peer slow", {std::nullopt, kCheck, std::nullopt}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.machine);
        WaitChoice c;
        const std::uint32_t n = 200000;
        const std::uint32_t polled = Feed(c, n, r.m);
        if (r.polls) {
            EXPECT_EQ(polled, n);
        } else {
            // After the first run of polls, one run after each sleep,
            // which grows to the longest: under 1 % of the waits.
            EXPECT_LT(polled, n / 100);
            EXPECT_GE(polled, kCheck);
        }
    }
}

TEST(tftp_WaitChoice, TriesPollingAgainLongerApartAfterEachFailedTry) {
    WaitChoice c;
    constexpr auto kCheck = WaitChoice::kCheckEvery;
    Feed(c, kCheck, {kCheck, 0});
    ASSERT_EQ(c.mode(), Mode::Sleep);
    // The first sleep is kFirstSleep waits, the next twice that.
    EXPECT_EQ(Feed(c, WaitChoice::kFirstSleep, {kCheck, 0}), 0u);
    EXPECT_EQ(c.mode(), Mode::Poll);
    EXPECT_EQ(Feed(c, kCheck + 2 * WaitChoice::kFirstSleep, {kCheck, 0}), kCheck);
    EXPECT_EQ(c.mode(), Mode::Poll);
    // The load went: the try pays, and polling stays.
    EXPECT_EQ(Feed(c, 10 * kCheck, {0, 0}), 10 * kCheck);
    // A later failure starts again from the shortest sleep.
    Feed(c, kCheck, {kCheck, 0});
    EXPECT_EQ(Feed(c, WaitChoice::kFirstSleep, {kCheck, 0}), 0u);
    EXPECT_EQ(c.mode(), Mode::Poll);
}

TEST(tftp_WaitChoice, TriesPollingAgainOnlyWithACoreToSpare) {
    WaitChoice c;
    constexpr auto kCheck = WaitChoice::kCheckEvery;
    const Machine full{0, 0, 0};
    // The first run finds no core to spare; no later sleep ends in a try
    // while that lasts, however long.
    EXPECT_EQ(Feed(c, 200000, full), kCheck);
    ASSERT_EQ(c.mode(), Mode::Sleep);
    // A core comes free: polling resumes when the current sleep ends, at
    // most the longest sleep later, and stays.
    const std::uint32_t n = WaitChoice::kLongestSleep + 10 * kCheck;
    const std::uint32_t polled = Feed(c, n, {0, 0, 1});
    EXPECT_GE(polled, 10 * kCheck);
    EXPECT_EQ(c.mode(), Mode::Poll);
}
