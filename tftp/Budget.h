#pragma once
// The server-wide budget of what granted transfers hold: transfer slots,
// descriptors and memory (rings and buffers), and per source the transfers
// that have never heard from their peer. A request takes a Reservation
// before anything is opened for it and gives it back when its transfer's
// record is gone (socket closed, completion event returned), so a dallying
// upload counts until it lets go of its socket. Under the budget nobody
// waits; over it the admission queues. Any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tftp {

/// What the whole server may hold at once.
struct BudgetLimits {
    std::size_t transfers = 0;
    std::size_t descriptors = 0;
    std::uint64_t memory = 0;          ///< bytes the transfers hold
    std::size_t unheardPerSource = 0;  ///< per IPv4 address or IPv6 /64
};

/// What is held now.
struct BudgetUse {
    std::size_t transfers = 0;
    std::size_t descriptors = 0;
    std::uint64_t memory = 0;
    std::size_t unheard = 0;  ///< transfers that have not heard from their peer, all sources
};

/// Why a reservation could not be had.
enum class Shortage {
    None,
    Source,  ///< the source holds its bound of unheard transfers
    Server,  ///< the server-wide budget is spent
};

class Budget;

/// One transfer's share of the budget; given back when destroyed. The
/// descriptors of a transfer: its socket and its file.
class Reservation {
public:
    static constexpr std::size_t kDescriptors = 2;

    Reservation() = default;
    Reservation(Reservation&&) noexcept = default;
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { release(); }

    /// Resizes the memory held to bytes; false (nothing changed) when a
    /// larger size does not fit. Any thread.
    bool resize(std::uint64_t bytes);
    /// The peer has been heard: the transfer no longer counts against its
    /// source's unheard bound. Safe to call more than once, from any
    /// thread, also through the hook heardHook() returns.
    void heard();
    /// A callable for the transfer's thread that does heard() and keeps the
    /// share alive on its own. Any thread.
    std::function<void()> heardHook() const;
    /// Bytes held. Any thread.
    std::uint64_t memory() const;
    /// Gives everything back now. Any thread.
    void release();
    explicit operator bool() const { return share_ != nullptr; }

private:
    friend class Budget;
    struct Share;
    explicit Reservation(std::shared_ptr<Share> share) : share_(std::move(share)) {}
    std::shared_ptr<Share> share_;
};

class Budget : public std::enable_shared_from_this<Budget> {
public:
    /// onRelease: called (on the releasing thread, no lock held) whenever
    /// something is given back or a transfer hears its peer, so queued
    /// requests may be admitted.
    Budget(const BudgetLimits& limits, std::function<void()> onRelease)
        : limits_(limits), onRelease_(std::move(onRelease)) {}

    /// A reservation of one transfer, its descriptors and memory bytes, as
    /// an unheard transfer of source; empty, with why, when it does not fit.
    Reservation reserve(const std::string& source, std::uint64_t memory, Shortage& why);
    /// Whether reserve would succeed now. Any thread.
    Shortage wouldFit(const std::string& source, std::uint64_t memory) const;
    /// Memory not reserved. Any thread.
    std::uint64_t memoryRoom() const;
    const BudgetLimits& limits() const { return limits_; }
    BudgetUse use() const;

private:
    friend class Reservation;
    Shortage shortage(const std::string& source, std::uint64_t memory) const;  ///< caller holds mutex_
    void giveBack(Reservation::Share& share);
    void markHeard(Reservation::Share& share);
    bool grow(Reservation::Share& share, std::uint64_t bytes);

    const BudgetLimits limits_;
    const std::function<void()> onRelease_;
    mutable std::mutex mutex_;
    BudgetUse use_;
    std::unordered_map<std::string, std::size_t> unheard_;  ///< per source
};

}  // namespace tftp
