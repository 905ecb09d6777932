#pragma once
// What the exit guard of every Windows test executable waits for
// (StartingThreads_win.cpp): threads of the process that are still starting.
#include <cstddef>

namespace tests {

/// The threads of this process, other than the caller, that the loader has
/// not yet attached (their DLL_THREAD_ATTACH has not run): made, maybe
/// suspended, and not yet running their own function. Any thread.
std::size_t ThreadsStarting();

}  // namespace tests
