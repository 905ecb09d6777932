#pragma once
// The server's stop, as the roles see it: raised once SetActive(false)
// begins, after which no new request is served and a transfer that was
// still being placed is aborted instead of started. The roles hold it
// const; only the facade raises it.
#include <atomic>

namespace tftp {

class StopFlag {
public:
    /// Controlling thread, once, as the stop begins.
    void raise() { raised_ = true; }
    /// true once the stop has begun. Any thread.
    bool raised() const { return raised_.load(); }

private:
    std::atomic<bool> raised_{false};
};

}  // namespace tftp
