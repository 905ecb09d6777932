#pragma once
// Which requests are being served. RFC 1350 names a transfer by its TID
// pair: the same request again from the client's TID while it runs is that
// client retransmitting it (its first answer was lost or late), not a new
// transfer. A claim is held from a request's arrival until its transfer's
// result is final.
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace tftp {

class RequestClaims;

/// One request being served; releases its claim when destroyed or released.
/// Movable, so the granted transfer's record can carry it to its worker.
class RequestClaim {
public:
    RequestClaim() = default;
    RequestClaim(RequestClaims& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
    RequestClaim(RequestClaim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    RequestClaim& operator=(RequestClaim&& o) noexcept {
        if (this != &o) {
            release();
            owner_ = std::exchange(o.owner_, nullptr);
            key_ = std::move(o.key_);
        }
        return *this;
    }
    ~RequestClaim() { release(); }
    /// From here on the same request again is a new transfer. Any thread.
    inline void release();

private:
    RequestClaims* owner_ = nullptr;
    std::string key_;
};

/// The claims of every request being served. Any thread.
class RequestClaims {
public:
    /// The claim on key, or nothing when the same request from the same
    /// client endpoint is already being served: a retransmission. Any thread.
    bool claim(const std::string& key, RequestClaim& out) {
        {
            std::lock_guard lock(mutex_);
            if (!keys_.insert(key).second) return false;
        }
        out = RequestClaim(*this, key);
        return true;
    }

private:
    friend class RequestClaim;
    void unclaim(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.erase(key);
    }
    std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

inline void RequestClaim::release() {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->unclaim(key_);
}

}  // namespace tftp
