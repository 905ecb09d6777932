// The exit guard of every Windows test executable (tests/support/
// StartingThreads_win.cpp) must see a thread as starting from the moment it
// is made until the loader has attached it, and no longer: else it lets the
// process end while wine may still crash on that thread, or it waits for
// nothing until its deadline at every exit.
#include <gtest/gtest.h>

#include <windows.h>

#include "tests/support/StartingThreads_win.h"

namespace {

struct Events {
    HANDLE running;  // set by the thread's own function
    HANDLE release;  // lets it return
};

DWORD WINAPI RunUntilReleased(LPVOID param) {
    auto* events = static_cast<Events*>(param);
    SetEvent(events->running);
    WaitForSingleObject(events->release, INFINITE);
    return 0;
}

TEST(win32_StartingThreads, AThreadIsStartingFromItsCreationUntilItsFunctionRuns) {
    EXPECT_EQ(tests::ThreadsStarting(), 0u) << "every thread there is has started";
    Events events{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_NE(events.running, nullptr);
    ASSERT_NE(events.release, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, RunUntilReleased, &events, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(tests::ThreadsStarting(), 1u) << "made suspended";
    ResumeThread(thread);
    ASSERT_EQ(WaitForSingleObject(events.running, 30'000), WAIT_OBJECT_0);
    EXPECT_EQ(tests::ThreadsStarting(), 0u) << "running its own function";
    SetEvent(events.release);
    EXPECT_EQ(WaitForSingleObject(thread, 30'000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(events.running);
    CloseHandle(events.release);
}

}  // namespace
