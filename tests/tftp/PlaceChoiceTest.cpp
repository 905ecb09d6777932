// Where a lock-step transfer's thread runs: pinned where it woke while it
// sleeps for a peer on this machine, free otherwise, with a look at where
// the client went every kLookEvery sleeping waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tftp/PlaceChoice.h"

using namespace tftp;
using Mode = WaitChoice::Mode;
using Step = PlaceChoice::Step;

namespace {

struct Wait {
    Mode mode;
    bool peerLocal;
};

/// "P" pin, "U" unpin, "." keep, for each wait in turn.
std::string Steps(PlaceChoice& c, const std::vector<Wait>& waits) {
    std::string out;
    for (const auto& w : waits) {
        const Step s = c.waited(w.mode, w.peerLocal);
        out += s == Step::Pin ? 'P' : s == Step::Unpin ? 'U' : '.';
    }
    return out;
}

constexpr Wait kSleepLocal{Mode::Sleep, true};
constexpr Wait kPollLocal{Mode::Poll, true};
constexpr Wait kSleepRemote{Mode::Sleep, false};

}  // namespace

TEST(tftp_PlaceChoice, PinsOnlyWhileSleepingForALocalPeer) {
    struct Row {
        const char* what;
        std::vector<Wait> waits;
        const char* steps;
    } rows[] = {
        {"polling: the client has a core of its own", {kPollLocal, kPollLocal}, ".."},
        {"a peer elsewhere: its CPU is not ours to share", {kSleepRemote, kSleepRemote}, ".."},
        {"sleeping for a local peer: pinned once, then kept", {kSleepLocal, kSleepLocal, kSleepLocal}, "P.."},
        {"polling again: free at once", {kSleepLocal, kSleepLocal, kPollLocal, kPollLocal}, "P.U."},
        {"back to sleep: pinned where it woke this time", {kSleepLocal, kPollLocal, kSleepLocal}, "PUP"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        PlaceChoice c;
        EXPECT_EQ(Steps(c, r.waits), r.steps);
    }
}

TEST(tftp_PlaceChoice, LooksAgainEveryLookEveryWaitsAndFreesAtTheEnd) {
    PlaceChoice c;
    const std::vector<Wait> run(2 * PlaceChoice::kLookEvery + 3, kSleepLocal);
    // One wait unpinned after each kLookEvery pinned ones, then pinned again
    // where the thread woke.
    const std::string kept(PlaceChoice::kLookEvery - 1, '.');
    EXPECT_EQ(Steps(c, run), "P" + kept + "UP" + kept + "UP");
    EXPECT_TRUE(c.pinned());
    EXPECT_EQ(c.ended(), Step::Unpin);
    EXPECT_FALSE(c.pinned());
    EXPECT_EQ(c.ended(), Step::Keep);
}
