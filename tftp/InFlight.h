#pragma once
// The work in flight that a stop waits for: every datagram task posted to
// the event threads and every granted transfer whose completion event has
// not returned yet. SetActive(false) returns only once it is zero, so no
// handler runs after. When a burst of it drains, the allocator's cached
// memory goes back to the system (BurstTrim).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "tftp/BurstTrim.h"

namespace tftp {

class InFlight {
public:
    /// Counts one more in flight. Any thread.
    void hold();
    /// Ends what hold counted; after a burst drains, gives freed memory back
    /// to the system. Any thread.
    void release();
    /// task, counted in flight from now until it has run. Any thread.
    std::function<void()> held(std::function<void()> task);
    /// Waits up to timeout for the count to reach zero; true when it is
    /// zero. Any thread.
    bool waitSettled(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
    BurstTrim trim_;  ///< guarded by mutex_
};

}  // namespace tftp
