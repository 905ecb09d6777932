/*
 * Keeps the counts of granted transfers under one mutex and ties each grant to a share that a
 * Reservation owns. reserve() checks and charges in one locked step; resize(), heard() and
 * release() then lock the share's weak pointer and let the budget adjust both the share and its
 * totals. Once the budget is gone they do nothing.
 */
#include "tftp/Budget.h"

namespace tftp {

/// Guarded by its budget's mutex.
struct Reservation::Share {
    std::weak_ptr<Budget> budget;
    std::string source;
    std::uint64_t memory = 0;
    bool unheard = true;
    bool released = false;
};

Reservation& Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        // Overwriting share_ alone would lose the old share without returning its counts, as a
        // Share gives nothing back when destroyed.
        release();
        share_ = std::move(o.share_);
    }
    return *this;
}

bool Reservation::resize(std::uint64_t bytes) {
    if (!share_) return false;
    const auto budget = share_->budget.lock();
    return budget && budget->grow(*share_, bytes);
}

void Reservation::heard() {
    if (!share_) return;
    if (const auto budget = share_->budget.lock()) budget->markHeard(*share_);
}

std::function<void()> Reservation::heardHook() const {
    // The copied pointer outlives release(); a late call then finds the released flag set and
    // changes nothing.
    return [share = share_] {
        if (!share) return;
        if (const auto budget = share->budget.lock()) budget->markHeard(*share);
    };
}

std::uint64_t Reservation::memory() const {
    if (!share_) return 0;
    const auto budget = share_->budget.lock();
    if (!budget) return 0;
    std::lock_guard lock(budget->mutex_);
    return share_->memory;
}

void Reservation::release() {
    if (!share_) return;
    // Emptying share_ first makes a second release() return early, while the local pointer keeps
    // the share alive through giveBack().
    const auto share = std::move(share_);
    if (const auto budget = share->budget.lock()) budget->giveBack(*share);
}

Shortage Budget::shortage(const std::string& source, std::uint64_t memory) const {
    // Checked before the source's bound, so a request that breaks both is told Server.
    if (use_.transfers + 1 > limits_.transfers || use_.descriptors + Reservation::kDescriptors > limits_.descriptors ||
        use_.memory + memory > limits_.memory)
        return Shortage::Server;
    const auto held = unheard_.find(source);
    if (held != unheard_.end() && held->second >= limits_.unheardPerSource) return Shortage::Source;
    return Shortage::None;
}

Shortage Budget::wouldFit(const std::string& source, std::uint64_t memory) const {
    std::lock_guard lock(mutex_);
    return shortage(source, memory);
}

Reservation Budget::reserve(const std::string& source, std::uint64_t memory, Shortage& why) {
    std::lock_guard lock(mutex_);
    why = shortage(source, memory);
    if (why != Shortage::None) return {};
    auto share = std::make_shared<Reservation::Share>();
    // Needs a Budget owned by a shared_ptr; otherwise this stays empty and the share could never
    // be given back.
    share->budget = weak_from_this();
    share->source = source;
    share->memory = memory;
    ++use_.transfers;
    use_.descriptors += Reservation::kDescriptors;
    use_.memory += memory;
    ++use_.unheard;
    ++unheard_[source];
    return Reservation(std::move(share));
}

std::uint64_t Budget::memoryRoom() const {
    std::lock_guard lock(mutex_);
    return limits_.memory > use_.memory ? limits_.memory - use_.memory : 0;
}

BudgetUse Budget::use() const {
    std::lock_guard lock(mutex_);
    return use_;
}

bool Budget::grow(Reservation::Share& share, std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (share.released) return false;
        // Only the growth must fit: with a limit of 100, 90 in use and a share of 30, asking for
        // 45 needs 105 and fails.
        if (bytes > share.memory && use_.memory + (bytes - share.memory) > limits_.memory) return false;
        use_.memory = use_.memory - share.memory + bytes;
        const bool shrank = bytes < share.memory;
        share.memory = bytes;
        if (!shrank) return true;
    }
    // Called after the lock's scope ends, since the mutex is not recursive and a callback that
    // reserves would deadlock.
    if (onRelease_) onRelease_();
    return true;
}

void Budget::markHeard(Reservation::Share& share) {
    {
        std::lock_guard lock(mutex_);
        if (share.released || !share.unheard) return;
        share.unheard = false;
        --use_.unheard;
        const auto held = unheard_.find(share.source);
        // Dropping a source at zero keeps the map to sources that have unheard transfers now.
        if (held != unheard_.end() && --held->second == 0) unheard_.erase(held);
    }
    if (onRelease_) onRelease_();
}

void Budget::giveBack(Reservation::Share& share) {
    {
        std::lock_guard lock(mutex_);
        if (share.released) return;
        share.released = true;
        --use_.transfers;
        use_.descriptors -= Reservation::kDescriptors;
        use_.memory -= share.memory;
        // A share already heard left these counts in markHeard(), so taking it off again would
        // count it twice.
        if (share.unheard) {
            --use_.unheard;
            const auto held = unheard_.find(share.source);
            if (held != unheard_.end() && --held->second == 0) unheard_.erase(held);
        }
    }
    if (onRelease_) onRelease_();
}

}  // namespace tftp
