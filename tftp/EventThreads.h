#pragma once
// The event threads of a running server: the pool (HandlerPool) that raises
// the component's events and runs the admission's work, started as the
// server starts serving and ended once its stop has waited for everything
// in flight. The roles are built before it starts, so they hold this and
// post through it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "tftp/HandlerPool.h"

namespace tftp {

class EventThreads {
public:
    /// tag marks the pool's threads (HandlerPool::CurrentTag). Controlling
    /// thread.
    explicit EventThreads(const void* tag) : tag_(tag) {}

    /// Starts the threads. Controlling thread, once, before any post.
    void start(std::size_t minThreads) { pool_ = std::make_unique<HandlerPool>(minThreads, tag_); }
    /// Runs what is queued and joins the threads; nothing may be posted
    /// after. Controlling thread.
    void end() { pool_.reset(); }

    /// Runs task on an event thread. Any thread, between start and end.
    void post(std::function<void()> task) { pool_->post(std::move(task)); }
    /// true when no event thread runs or has work queued. Any thread,
    /// between start and end.
    bool idle() const { return pool_->idle(); }
    /// Waits up to timeout for idle(). Any thread but an event thread,
    /// between start and end.
    bool waitIdle(std::chrono::milliseconds timeout) { return pool_->waitIdle(timeout); }

private:
    const void* const tag_;
    std::unique_ptr<HandlerPool> pool_;
};

}  // namespace tftp
