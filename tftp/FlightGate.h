#pragma once
// How many downloads are served at full speed at once. When more run than
// the machine has cores for (a lab of machines booting, a thousand scripted
// clients), serving every one in turn makes all of them finish together,
// late: each waiting machine feels the mean completion time, and fair
// sharing puts every completion near the end. So the oldest transfers, up
// to a bound, are in full flight, and the younger ones are queued in the
// order they came: each of those still gets its answers, held back a
// little (Session holds a queued transfer's next datagram for at most its
// hold time, and sends it at once when the client repeats itself), so its
// client keeps waiting without a timeout; when a transfer in flight ends,
// the oldest queued one takes its place. The total work is the same, so
// the last client ends when it would have, and half of them end in about
// half the time.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tftp {

class FlightGate {
public:
    /// Called (on whatever thread frees the place) when a queued entry is
    /// let into full flight; it must hand the news to the entry's own thread.
    using Promote = std::function<void()>;

    /// capacity 0: no bound, every entry is in full flight. Any thread.
    explicit FlightGate(std::size_t capacity) : capacity_(capacity) {}

    /// An entry asks to fly. true: it is in full flight. false: it is
    /// queued, and promote will be called once it is its turn (unless it
    /// leaves first). key identifies it for leave. Any thread.
    bool enter(const void* key, Promote promote);
    /// The entry is done (ended, or never to send again), flying or queued;
    /// a place it held goes to the oldest queued entry. Any thread; a key
    /// that is not in leaves it unchanged.
    void leave(const void* key);

    /// Entries in full flight and queued. Any thread.
    std::size_t flying() const;
    std::size_t queued() const;

private:
    struct Waiting {
        const void* key;
        Promote promote;
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<Waiting> queue_;  ///< oldest first
    /// Keys in flight; few enough (the capacity) that a scan is cheap.
    std::deque<const void*> inFlight_;
};

}  // namespace tftp
