#pragma once
// Which requests are being served. RFC 1350 names a transfer by its TID
// pair: the same request again from the client's TID while it runs is that
// client retransmitting it (its first answer was lost or late), not a new
// transfer. A claim is held from a request's arrival (queued or served)
// until its transfer's result is final.
//
// A request is claimed on an event thread, some time after the listener
// took it: a short transfer may have ended meanwhile. So the end of each
// claim is remembered for a while, and a request that arrived before the
// end of the same request's transfer is still a repeat of it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <asio/ip/address.hpp>

namespace tftp {

/// The source a request is counted against: an IPv4 address, or the /64
/// of an IPv6 one (one host may hold a whole /64, RFC 4291's interface
/// identifier being its own to pick). address must be unmapped. Any thread.
inline std::string SourceOf(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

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

/// What claim() found.
enum class ClaimResult {
    Claimed,  ///< a new request, now claimed
    Repeat,   ///< the same request from the same endpoint is queued or being served
};

/// The claims of every request being served. Any thread.
class RequestClaims {
public:
    /// The claim on key (the request and its endpoint), unless the same
    /// request is queued or being served (a retransmission). arrived: when
    /// the listener took the request; one that came before the same
    /// request's transfer ended repeats it too. Any thread.
    ClaimResult claim(const std::string& key, RequestClaim& out,
                      std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now()) {
        {
            std::lock_guard lock(mutex_);
            if (keys_.count(key) > 0) return ClaimResult::Repeat;
            if (endedAfter(std::hash<std::string>{}(key), arrived)) return ClaimResult::Repeat;
            keys_.insert(key);
        }
        out = RequestClaim(*this, key);
        return ClaimResult::Claimed;
    }

private:
    friend class RequestClaim;
    void unclaim(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.erase(key);
        ends_[nextEnd_++ % ends_.size()] = End{std::hash<std::string>{}(key), std::chrono::steady_clock::now()};
    }
    std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    /// Whether a claim whose key hashes to hash ended at or after arrived.
    /// The newest ends are looked at first, back to a few seconds before
    /// arrived: any repeat queued behind a transfer reaches an event thread
    /// well within that.
    bool endedAfter(std::size_t hash, std::chrono::steady_clock::time_point arrived) const {
        for (std::size_t i = 0; i < ends_.size() && i < nextEnd_; ++i) {
            const End& e = ends_[(nextEnd_ - 1 - i) % ends_.size()];
            if (e.at + std::chrono::seconds(10) < arrived) break;
            if (e.hash == hash && arrived <= e.at) return true;
        }
        return false;
    }
    /// The ends of the most recent claims, by key hash: a ring in the
    /// object itself, so a burst of short transfers leaves no allocation
    /// behind to pin the heap.
    struct End {
        std::size_t hash = 0;
        std::chrono::steady_clock::time_point at{};
    };
    std::array<End, 4096> ends_{};
    std::size_t nextEnd_ = 0;
};

inline void RequestClaim::release() {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->unclaim(key_);
}

}  // namespace tftp
