#pragma once
// The component's events as the engine raises them: each raiser catches what
// a handler throws, so a faulty handler cannot take an engine thread down,
// and the in-flight count that SetActive(false) waits on. The bottom of the
// engine's own files: Worker, Admission and Listener raise events through
// here, and this includes none of them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "tftp/HandlerPool.h"
#include "tftp/ServerTypes.h"

namespace tftp {

/// The last resort when the status handler itself fails: it cannot be told
/// through itself. Any thread.
void Report(const char* where, const std::string& what);

class ServerEvents {
public:
    /// Keeps the handlers; sender is what each event names as its sender
    /// (the component) and tags the event threads. Controlling thread.
    ServerEvents(TObject* sender, TTransferCompleteEvent onTransferComplete, TStatusEvent onStatus,
                 TUDPReadEvent onUDPRead);

    /// Starts the event threads. Controlling thread, once, before any post.
    void startPool(std::size_t minThreads);
    /// Ends the event threads; nothing may be posted after. Controlling thread.
    void endPool() { pool_.reset(); }

    /// Runs task on an event thread. Any thread, between startPool and endPool.
    void post(std::function<void()> task) { pool_->post(std::move(task)); }
    /// Holds the count for the task and releases it when the task has run.
    /// Any thread.
    void postHeld(std::function<void()> task);
    /// true when no event thread runs or has work queued. Any thread.
    bool poolIdle() const { return pool_->idle(); }
    /// Waits up to timeout for poolIdle(). Any thread.
    bool waitPoolIdle(std::chrono::milliseconds timeout) { return pool_->waitIdle(timeout); }

    /// OnStatus, guarded. Event thread.
    void status(int code, const std::string& text);
    /// OnUDPRead, guarded. Event thread.
    void udpRead(std::span<const std::uint8_t> data, const TSocketBinding& binding);
    /// OnTransferComplete, guarded; without a handler the stream is released
    /// here. Event thread.
    void complete(bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream, bool write);

    /// Counts a datagram task or a granted transfer in flight. Any thread.
    void hold();
    /// Ends what hold counted; after a burst drains, gives freed memory back
    /// to the system. Any thread.
    void release();
    /// Waits up to timeout for the count to reach zero; true when it is
    /// zero. Any thread.
    bool waitSettled(std::chrono::milliseconds timeout);

    /// Set once SetActive(false) begins: no new request is served from then
    /// on. Any thread.
    std::atomic<bool> stopping{false};

private:
    TObject* const sender_;
    TTransferCompleteEvent onTransferComplete_;
    TStatusEvent onStatus_;
    TUDPReadEvent onUDPRead_;
    std::unique_ptr<HandlerPool> pool_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inflight_ = 0;  ///< datagram tasks and granted transfers whose completion has not returned
    std::size_t peakSinceTrim_ = 0;
    static constexpr std::size_t kTrimAfterPeak = 256;
};

}  // namespace tftp
