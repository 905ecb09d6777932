// Which downloads fly at full speed: the oldest, up to the bound; a place
// that frees goes to the oldest queued one.
#include <gtest/gtest.h>

#include <vector>

#include "tftp/FlightGate.h"

using namespace tftp;

TEST(tftp_FlightGate, TheOldestFlyAndAFreedPlaceGoesToTheOldestQueued) {
    FlightGate gate(2);
    std::vector<int> promoted;
    int keys[5];
    const auto enter = [&](int i) { return gate.enter(&keys[i], [&promoted, i] { promoted.push_back(i); }); };
    EXPECT_TRUE(enter(0));
    EXPECT_TRUE(enter(1));
    EXPECT_FALSE(enter(2));
    EXPECT_FALSE(enter(3));
    EXPECT_FALSE(enter(4));
    EXPECT_EQ(gate.flying(), 2u);
    EXPECT_EQ(gate.queued(), 3u);

    gate.leave(&keys[3]);  // a queued one ends (aborted) before its turn: it never flies
    EXPECT_TRUE(promoted.empty());
    gate.leave(&keys[1]);
    EXPECT_EQ(promoted, (std::vector<int>{2}));
    // A newcomer queues behind those already waiting, though a place just freed.
    EXPECT_FALSE(enter(3));
    gate.leave(&keys[0]);
    gate.leave(&keys[2]);
    EXPECT_EQ(promoted, (std::vector<int>{2, 4, 3}));
    gate.leave(&keys[2]);  // twice: nothing
    gate.leave(&keys[4]);
    gate.leave(&keys[3]);
    EXPECT_EQ(gate.flying(), 0u);
    EXPECT_EQ(gate.queued(), 0u);
}

TEST(tftp_FlightGate, NoBoundLetsEveryoneFly) {
    FlightGate gate(0);
    int keys[100];
    for (auto& k : keys) EXPECT_TRUE(gate.enter(&k, [] { FAIL() << "nobody queues"; }));
    for (auto& k : keys) gate.leave(&k);
    EXPECT_EQ(gate.flying(), 0u);
}
