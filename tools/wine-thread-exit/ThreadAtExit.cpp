// Shows wine ending a process badly when a thread is still starting: the
// program starts one thread the way GoogleTest starts its thread-exit
// watcher (made suspended, resumed) and returns from main at once. Under
// wine 8.0 on 2 busy cores 1 to 3 runs in 100 end with exit code 139
// (SIGSEGV) after "returning" is printed. thread_at_exit_guarded is the same
// program with the test executables' exit guard
// (tests/support/StartingThreads_win.cpp) linked in, which waits for the
// thread to start. Count the exit codes of a few hundred runs of each, both
// at once, from the top folder:
//
//   p=build-win32/tools/wine-thread-exit/thread_at_exit.exe
//   for i in $(seq 300); do taskset -c 0,1 tests/win32/wine-run.sh $p >/dev/null; echo $?; done | sort | uniq -c
#include <windows.h>

#include <cstdio>

namespace {

DWORD WINAPI WaitForOwner(LPVOID owner) {
    WaitForSingleObject(static_cast<HANDLE>(owner), INFINITE);
    return 0;
}

}  // namespace

int main() {
    HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    HANDLE watcher = CreateThread(nullptr, 0, WaitForOwner, self, CREATE_SUSPENDED, nullptr);
    if (self == nullptr || watcher == nullptr) {
        std::fprintf(stderr, "cannot start a thread: error %lu\n", GetLastError());
        return 1;
    }
    ResumeThread(watcher);
    CloseHandle(watcher);
    std::puts("returning");
    return 0;
}
