// What a lock-step transfer asks of the scheduler: the pin a sleeping one
// puts on its thread (on the CPU the thread runs on, and undone to exactly
// the CPUs the thread started with: a set narrowed by taskset or a cgroup
// stays narrowed), and the cores to spare that decide whether it polls.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "tftp/Net.h"

using namespace tftp;

#if defined(__linux__)
TEST(tftp_ThreadPlacement, PinsToTheCpuItRunsOnAndRestoresTheSetItStartedWith) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    net::ThreadPlacement placement;
    ASSERT_TRUE(placement.pinHere());
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    ASSERT_EQ(sched_getaffinity(0, sizeof pinned, &pinned), 0);
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    ASSERT_TRUE(placement.pinned());
    EXPECT_TRUE(CPU_ISSET(*placement.pinned(), &pinned));
    EXPECT_TRUE(CPU_ISSET(*placement.pinned(), &before));
    placement.unpin();
    EXPECT_FALSE(placement.pinned());
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
}

TEST(tftp_SpareCores, CountsTheCallerAmongTheThreadsRunningAndReadsAgainEachTime) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const net::SpareCores spare;
    for (int look = 0; look < 3; ++look) {
        const auto n = spare.now();
        ASSERT_TRUE(n.has_value()) << "look " << look;
        // This thread runs while it reads: at most the others are free.
        EXPECT_LE(*n, CPU_COUNT(&mask) - 1);
    }
}
#endif
