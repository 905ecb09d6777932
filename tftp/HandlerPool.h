#pragma once
// The threads that raise the component's events. Handlers may block (a
// slow disk, a window that is busy), and only the transfer whose event it is
// may wait for that, so the pool grows a thread whenever queued work has made
// no progress for a moment (up to 256 threads), and lets spare threads go
// when idle. The per-block path never comes here: only a transfer's start,
// end, progress notes and the listening port's datagrams do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tftp {

class HandlerPool {
public:
    /// Starts minThreads threads and the watchdog that adds more. tag marks
    /// the pool's threads (CurrentTag). Any thread.
    HandlerPool(std::size_t minThreads, const void* tag);
    /// Runs what is queued, then joins every thread. Not from a pool thread.
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    /// Queues a task. Any thread.
    void post(std::function<void()> task);
    /// Nothing queued and nothing running. Any thread.
    bool idle() const;
    /// Waits up to timeout for idle(); true when it became idle. Any thread
    /// but a pool thread.
    bool waitIdle(std::chrono::milliseconds timeout);
    /// The tag of the pool whose thread is calling, null on other threads.
    /// Lock-free, so it may be asked before anything else is safe to touch.
    static const void* CurrentTag();
    /// Threads started so far (tests watch the growth). Any thread.
    std::size_t threadsStarted() const;

private:
    struct Slot {
        std::thread thread;
        bool finished = false;  ///< run() has returned from its loop; join is immediate
    };
    void run(Slot& slot);
    void watch();
    void spawnLocked();

    const std::size_t minThreads_;
    const void* const tag_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idleCv_;
    std::condition_variable watchCv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;   ///< alive
    std::size_t idle_ = 0;      ///< waiting for work
    std::size_t running_ = 0;   ///< inside a task
    std::uint64_t finished_ = 0;///< tasks done, so the watchdog sees progress
    std::size_t started_ = 0;
    bool quit_ = false;
    std::list<Slot> all_;   ///< spare threads that left are joined and dropped at the next spawn
    std::thread watchdog_;
};

}  // namespace tftp
