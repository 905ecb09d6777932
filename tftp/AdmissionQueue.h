#pragma once
// The requests waiting for room: their order and their bounds, as a plain
// structure with no sockets, no clocks of its own and no events. It says
// what to admit (newest first, each with its reservation), what to refuse
// and with which answer (the oldest of all past the total bound; what
// waited too long), what it drops unanswered (a source's oldest past its
// bound) and whose transfers may be ended to make room. Its owner answers,
// reports and hands over. Not thread-safe: the owner guards it with one lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "tftp/Budget.h"
#include "tftp/Errors.h"
#include "tftp/Packet.h"
#include "tftp/RequestClaims.h"

namespace tftp {

/// Sends an ERROR from the listening socket the request came to. Any thread.
using ListenerReply = std::function<void(const TftpError& error)>;

/// A request waiting for room, with its claim (so its client's
/// retransmission is recognised as a repeat, not queued twice): dropping it
/// releases the claim.
struct QueuedRequest {
    std::vector<std::uint8_t> datagram;
    Request request;
    asio::ip::udp::endpoint peer;  ///< unmapped
    asio::ip::address to;
    std::string source;  ///< SourceOf(peer's address)
    std::chrono::steady_clock::time_point queued;
    ListenerReply reply;
    RequestClaim claim;
    /// What it holds while it waits, counted against QueueBounds::bytes.
    std::size_t bytes() const { return datagram.size() * 2 + 256; }
};

/// How much may wait, and for how long.
struct QueueBounds {
    std::size_t perSource = 1;              ///< past it a source's own oldest is dropped, unanswered
    std::size_t total = 1;                  ///< past it the oldest of all is refused
    std::size_t bytes = 16u << 20;          ///< what the waiting requests hold; past it, as total
    std::chrono::milliseconds maxWait{0};   ///< a request waiting longer is refused
};

/// Requests taken out of the queue to be refused: the answer each client
/// gets and the reason the operator reads.
struct QueueRefusal {
    std::vector<QueuedRequest> requests;
    TftpError error;
    std::string why;
};

/// What one turn of the queue decided.
struct QueueTurn {
    QueueRefusal expired;  ///< waited past QueueBounds::maxWait
    /// Taken out with their reservations, newest first.
    std::vector<std::pair<QueuedRequest, Reservation>> ready;
    /// Sources short of room whose silent transfers may be ended now.
    std::vector<std::string> silentSources;
    /// Dallying uploads to close for the waiting requests (0: none now).
    std::size_t dallyingToEnd = 0;
};

class AdmissionQueue {
public:
    /// An empty queue within bounds. Any thread.
    explicit AdmissionQueue(const QueueBounds& bounds) : bounds_(bounds) {}

    /// Puts p at the end. A source past its bound loses its own oldest,
    /// unanswered (counted in dropped()); past the total or byte bound the
    /// oldest of all are taken out and returned, to be told ERROR 0 (out of
    /// resources). Caller holds the owner's lock.
    QueueRefusal enqueue(QueuedRequest p);
    /// At now: takes out what waited too long; reserves, newest first, from
    /// budget (grant bytes each) for what fits until the server runs short,
    /// a source at its bound waiting while others go; and names what may be
    /// ended for room, each kind at most a few times a second. Caller holds
    /// the owner's lock.
    QueueTurn turn(Budget& budget, std::uint64_t grant, std::chrono::steady_clock::time_point now);
    /// Drops everything waiting, unanswered. Caller holds the owner's lock.
    void clear();

    /// Requests waiting. Caller holds the owner's lock.
    std::size_t size() const { return queue_.size(); }
    /// Whether nothing waits. Caller holds the owner's lock.
    bool empty() const { return queue_.empty(); }
    /// Requests taken out of the queue unserved (dropped, refused or
    /// expired) since it was made. Caller holds the owner's lock.
    std::uint64_t dropped() const { return dropped_; }
    /// The bounds it keeps. Any thread.
    const QueueBounds& bounds() const { return bounds_; }

private:
    using Position = std::list<QueuedRequest>::iterator;
    /// Takes it out, its counts with it, and hands it back.
    QueuedRequest take(Position it);
    /// take, counted in dropped().
    QueuedRequest drop(Position it);
    QueueRefusal takeExpired(std::chrono::steady_clock::time_point now);
    /// true when the server's budget ran out.
    bool takeWhatFits(Budget& budget, std::uint64_t grant, std::vector<std::pair<QueuedRequest, Reservation>>& ready,
                      std::unordered_set<std::string>& sourceShort);
    std::vector<std::string> silentToEnd(const std::unordered_set<std::string>& sourceShort,
                                         std::chrono::steady_clock::time_point now);
    std::size_t dallyingToEnd(std::chrono::steady_clock::time_point now);

    const QueueBounds bounds_;
    std::list<QueuedRequest> queue_;  ///< oldest first
    std::unordered_map<std::string, std::size_t> perSource_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point lastDallyEviction_{};
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastSilentEviction_;
};

}  // namespace tftp
