// Part of every Windows test executable (tests/CMakeLists.txt adds it to
// whatever links gtest_main): the process does not end while one of its
// threads is still starting.
//
// Why: under wine (8.0) a process that ends while a thread it made is still
// starting is now and then killed by SIGSEGV after main has returned, with
// no Windows exception to report, so a test that passed fails with exit code
// 139 (a program that only starts a thread and returns: 1 to 3 runs in 100
// on 2 busy cores). GoogleTest starts such a thread late in many tests: on
// Windows its per-thread values (SCOPED_TRACE, failure reports) start a
// thread that watches for the owner thread's exit, the first time a thread
// uses one, and a short test returns from main a moment later.
//
// How: the executable's TLS callback notes each thread once the loader runs
// its DLL_THREAD_ATTACH, the last step before the thread's own function; at
// exit a static object's destructor waits, with a deadline, until no thread
// of the process is missing from those notes.
#include "tests/support/StartingThreads_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// The threads past their start-up: attached and not yet detached. A plain
// Windows lock, set up at load time, and a list never destroyed: the TLS
// callback runs for threads made before this file's static objects and for
// threads that detach after exit has begun.
SRWLOCK startedLock = SRWLOCK_INIT;
std::vector<DWORD>& started() {
    static auto* ids = new std::vector<DWORD>;
    return *ids;
}

class StartedLock {
public:
    StartedLock() { AcquireSRWLockExclusive(&startedLock); }
    ~StartedLock() { ReleaseSRWLockExclusive(&startedLock); }
    StartedLock(const StartedLock&) = delete;
    StartedLock& operator=(const StartedLock&) = delete;
};

// The first thread is attached with the process (DLL_PROCESS_ATTACH).
void NTAPI onAttachOrDetach(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_DETACH) return;
    const DWORD id = GetCurrentThreadId();
    const StartedLock lock;
    auto& ids = started();
    // A detached thread's id is free for the next thread, which starts anew.
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (reason != DLL_THREAD_DETACH) ids.push_back(id);
}

// MinGW's run-time calls the callbacks placed between .CRT$XLA and .CRT$XLZ
// in the order of their sections' names: .CRT$XLT comes after its own (XLB to
// XLD) and winpthreads' (XLF), so a thread noted here has done all of the
// run-time's start-up work too.
__attribute__((section(".CRT$XLT"), used)) const PIMAGE_TLS_CALLBACK threadCallback = onAttachOrDetach;

}  // namespace

std::size_t tests::ThreadsStarting() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    std::size_t starting = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const StartedLock lock;
    const auto& ids = started();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        if (std::find(ids.begin(), ids.end(), entry.th32ThreadID) == ids.end()) ++starting;
    }
    CloseHandle(snapshot);
    return starting;
}

namespace {

struct WaitForStartingThreadsAtExit {
    ~WaitForStartingThreadsAtExit() {
        // A thread made suspended and never resumed never starts: past the
        // deadline the process ends anyway, and says so.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::size_t starting = 0;
        while ((starting = tests::ThreadsStarting()) != 0 && std::chrono::steady_clock::now() < deadline)
            SwitchToThread();
        if (starting != 0)
            std::fprintf(stderr, "exit: %u thread(s) still starting after 5 s; ending the process anyway\n",
                         static_cast<unsigned>(starting));
    }
} waitForStartingThreadsAtExit;

}  // namespace
