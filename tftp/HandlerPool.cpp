#include "tftp/HandlerPool.h"

#include <algorithm>

namespace tftp {
namespace {
constexpr auto kStall = std::chrono::milliseconds(20);
constexpr auto kSpareIdle = std::chrono::seconds(10);
// Past this many threads, work waits instead: a flood of requests whose
// handlers all hang must not turn into a flood of threads.
constexpr std::size_t kMaxThreads = 256;
thread_local const void* tlsTag = nullptr;
}  // namespace

const void* HandlerPool::CurrentTag() { return tlsTag; }

HandlerPool::HandlerPool(std::size_t minThreads, const void* tag)
    : minThreads_(std::max<std::size_t>(1, minThreads)), tag_(tag) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < minThreads_; ++i) spawnLocked();
    watchdog_ = std::thread([this] { watch(); });
}

HandlerPool::~HandlerPool() {
    {
        std::unique_lock lock(mutex_);
        idleCv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
        quit_ = true;
    }
    wake_.notify_all();
    watchCv_.notify_all();
    watchdog_.join();
    // Threads are only added under the lock, and none after quit_.
    for (auto& slot : all_) slot.thread.join();
}

void HandlerPool::spawnLocked() {
    for (auto it = all_.begin(); it != all_.end();) {
        if (it->finished) {
            it->thread.join();
            it = all_.erase(it);
        } else {
            ++it;
        }
    }
    ++threads_;
    ++started_;
    Slot& slot = all_.emplace_back();
    slot.thread = std::thread([this, &slot] {
        tlsTag = tag_;
        run(slot);
    });
}

void HandlerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool HandlerPool::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && running_ == 0;
}

bool HandlerPool::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idleCv_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t HandlerPool::threadsStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void HandlerPool::run(Slot& slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kSpareIdle, [&] { return quit_ || !queue_.empty(); });
        --idle_;
        if (!woken && threads_ > minThreads_) break;  // a spare thread that found nothing to do
        if (queue_.empty()) {
            if (quit_) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();  // tasks catch their own handlers' exceptions
        task = nullptr;
        lock.lock();
        --running_;
        ++finished_;
        if (queue_.empty() && running_ == 0) idleCv_.notify_all();
    }
    --threads_;
    slot.finished = true;
}

void HandlerPool::watch() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = finished_;
    while (!quit_) {
        if (watchCv_.wait_for(lock, kStall, [&] { return quit_; })) break;
        // Work waits, no thread is free and nothing finished since last look:
        // every thread is stuck in a handler, so add one.
        if (!queue_.empty() && idle_ == 0 && finished_ == seen && threads_ < kMaxThreads) spawnLocked();
        seen = finished_;
    }
}

}  // namespace tftp
