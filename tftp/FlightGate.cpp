#include "tftp/FlightGate.h"

#include <algorithm>

namespace tftp {

bool FlightGate::enter(const void* key, Promote promote) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0 || (inFlight_.size() < capacity_ && queue_.empty())) {
        inFlight_.push_back(key);
        return true;
    }
    queue_.push_back({key, std::move(promote)});
    return false;
}

void FlightGate::leave(const void* key) {
    Promote next;
    {
        std::lock_guard lock(mutex_);
        const auto queued = std::find_if(queue_.begin(), queue_.end(), [key](const Waiting& w) { return w.key == key; });
        if (queued != queue_.end()) {
            queue_.erase(queued);
            return;
        }
        const auto flying = std::find(inFlight_.begin(), inFlight_.end(), key);
        if (flying == inFlight_.end()) return;
        inFlight_.erase(flying);
        if (queue_.empty()) return;
        // The oldest queued takes the place now, so a younger entry that
        // asks meanwhile queues behind it.
        next = std::move(queue_.front().promote);
        inFlight_.push_back(queue_.front().key);
        queue_.pop_front();
    }
    // Outside the lock: the callback posts to another thread.
    next();
}

std::size_t FlightGate::flying() const {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

std::size_t FlightGate::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tftp
