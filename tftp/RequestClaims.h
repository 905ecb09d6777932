#pragma once
// Which requests are being served. RFC 1350 names a transfer by its TID
// pair: the same request again from the client's TID while it runs is that
// client retransmitting it (its first answer was lost or late), not a new
// transfer. A claim is held from a request's arrival until its transfer's
// result is final; the claims of one client address are counted, so one
// address cannot hold every socket and file the server has.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tftp {

class RequestClaims;

/// One request being served; releases its claim when destroyed or released.
/// Movable, so the granted transfer's record can carry it to its worker.
class RequestClaim {
public:
    RequestClaim() = default;
    RequestClaim(RequestClaims& owner, std::string key, std::string client)
        : owner_(&owner), key_(std::move(key)), client_(std::move(client)) {}
    RequestClaim(RequestClaim&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), client_(std::move(o.client_)) {}
    RequestClaim& operator=(RequestClaim&& o) noexcept {
        if (this != &o) {
            release();
            owner_ = std::exchange(o.owner_, nullptr);
            key_ = std::move(o.key_);
            client_ = std::move(o.client_);
        }
        return *this;
    }
    ~RequestClaim() { release(); }
    /// From here on the same request again is a new transfer. Any thread.
    inline void release();

private:
    RequestClaims* owner_ = nullptr;
    std::string key_;
    std::string client_;
};

/// What claim() found.
enum class ClaimResult {
    Claimed,    ///< a new request, now claimed
    Repeat,     ///< the same request from the same endpoint is being served
    OverLimit,  ///< the client's address holds its limit of claims already
};

/// The claims of every request being served. Any thread.
class RequestClaims {
public:
    /// The claim on key (the request and its endpoint) for client (its
    /// address), unless the same request is being served (a retransmission)
    /// or client holds limit claims already (0: no limit). Any thread.
    ClaimResult claim(const std::string& key, const std::string& client, std::size_t limit, RequestClaim& out) {
        {
            std::lock_guard lock(mutex_);
            if (keys_.count(key) > 0) return ClaimResult::Repeat;
            auto& held = perClient_[client];
            if (limit > 0 && held >= limit) return ClaimResult::OverLimit;
            keys_.insert(key);
            ++held;
        }
        out = RequestClaim(*this, key, client);
        return ClaimResult::Claimed;
    }

private:
    friend class RequestClaim;
    void unclaim(const std::string& key, const std::string& client) {
        std::lock_guard lock(mutex_);
        keys_.erase(key);
        const auto held = perClient_.find(client);
        if (held != perClient_.end() && --held->second == 0) perClient_.erase(held);
    }
    std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::unordered_map<std::string, std::size_t> perClient_;  ///< claims held per client address
};

inline void RequestClaim::release() {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->unclaim(key_, client_);
}

}  // namespace tftp
