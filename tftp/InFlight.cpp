/*
 * Keeps a mutex-guarded count that hold raises and release lowers, waking waiters and letting
 * trim_ decide when memory is freed.
 */
#include "tftp/InFlight.h"

#include "toolkit/rtl/FreeMemory.h"

namespace tftp {

void InFlight::hold() {
    std::lock_guard lock(mutex_);
    ++count_;
    trim_.rose(count_);
}

void InFlight::release() {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        --count_;
        trim = trim_.fell(count_);
    }
    changed_.notify_all();
    // Runs outside the lock, so other threads can keep counting meanwhile.
    if (trim) ReleaseFreeMemory();
}

std::function<void()> InFlight::held(std::function<void()> task) {
    // Counted before the task is queued, so waitSettled cannot miss one still waiting to run.
    hold();
    return [this, task = std::move(task)] {
        task();
        release();
    };
}

bool InFlight::waitSettled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ == 0; });
    return count_ == 0;
}

}  // namespace tftp
