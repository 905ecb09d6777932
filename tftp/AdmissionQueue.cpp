#include "tftp/AdmissionQueue.h"

#include <algorithm>

namespace tftp {

QueueRefusal AdmissionQueue::enqueue(QueuedRequest p) {
    QueueRefusal refused{{}, ServerOutOfResources(), "the admission queue is full (Tuning().MaxQueuedRequests)"};
    // A source past its bound loses its own oldest, unanswered: a real
    // client retransmits, a flood only displaces itself.
    const auto held = perSource_.find(p.source);
    if (held != perSource_.end() && held->second >= bounds_.perSource) {
        const auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                         [&](const QueuedRequest& q) { return q.source == p.source; });
        if (oldest != queue_.end()) drop(oldest);
    }
    while (!queue_.empty() && (queue_.size() >= bounds_.total || bytes_ + p.bytes() > bounds_.bytes))
        refused.requests.push_back(drop(queue_.begin()));
    bytes_ += p.bytes();
    ++perSource_[p.source];
    queue_.push_back(std::move(p));
    return refused;
}

QueueTurn AdmissionQueue::turn(Budget& budget, std::uint64_t grant, std::chrono::steady_clock::time_point now) {
    QueueTurn t;
    t.expired = takeExpired(now);
    std::unordered_set<std::string> sourceShort;
    const bool serverShort = takeWhatFits(budget, grant, t.ready, sourceShort);
    t.silentSources = silentToEnd(sourceShort, now);
    t.dallyingToEnd = serverShort ? dallyingToEnd(now) : 0;
    if (queue_.empty()) lastSilentEviction_.clear();
    return t;
}

void AdmissionQueue::clear() {
    queue_.clear();
    perSource_.clear();
    bytes_ = 0;
}

QueuedRequest AdmissionQueue::take(Position it) {
    bytes_ -= it->bytes();
    const auto n = perSource_.find(it->source);
    if (n != perSource_.end() && --n->second == 0) perSource_.erase(n);
    QueuedRequest p = std::move(*it);
    queue_.erase(it);
    return p;
}

QueuedRequest AdmissionQueue::drop(Position it) {
    ++dropped_;
    return take(it);
}

QueueRefusal AdmissionQueue::takeExpired(std::chrono::steady_clock::time_point now) {
    QueueRefusal expired{{}, ServerOutOfResources(),
                         "it waited " + std::to_string(bounds_.maxWait.count()) +
                             " ms in the admission queue for room (Tuning().MaxQueueWaitMs)"};
    std::vector<Position> old;
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (now - it->queued > bounds_.maxWait) old.push_back(it);
    for (const auto it : old) expired.requests.push_back(drop(it));
    return expired;
}

bool AdmissionQueue::takeWhatFits(Budget& budget, std::uint64_t grant,
                                  std::vector<std::pair<QueuedRequest, Reservation>>& ready,
                                  std::unordered_set<std::string>& sourceShort) {
    std::vector<Position> waiting;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) waiting.push_back(it);
    // Newest first: under a flood the newest request is the likeliest
    // to have a client still waiting for it (a real client's retries
    // are repeats of its first request, which keeps its place), and the
    // oldest age out. When the server is out of room nothing goes; a
    // source at its bound waits while others go.
    for (auto r = waiting.rbegin(); r != waiting.rend(); ++r) {
        const auto it = *r;
        if (sourceShort.count(it->source) > 0) continue;
        Shortage why = Shortage::None;
        auto reservation = budget.reserve(it->source, grant, why);
        if (reservation) {
            ready.emplace_back(take(it), std::move(reservation));
            continue;
        }
        if (why == Shortage::Server) return true;
        sourceShort.insert(it->source);
    }
    return false;
}

std::vector<std::string> AdmissionQueue::silentToEnd(const std::unordered_set<std::string>& sourceShort,
                                                     std::chrono::steady_clock::time_point now) {
    // What may be freed for a waiting source: an unheard transfer of it
    // once it is silent for several of its own timeouts; at most a few
    // times a second, so a flood costs the workers little.
    std::vector<std::string> sources;
    for (const auto& source : sourceShort) {
        auto& last = lastSilentEviction_[source];
        if (now - last < std::chrono::milliseconds(500)) continue;
        last = now;
        sources.push_back(source);
    }
    return sources;
}

std::size_t AdmissionQueue::dallyingToEnd(std::chrono::steady_clock::time_point now) {
    // Enough dallying uploads for every request waiting (spread over
    // the workers), a few times a second at most: each freed socket
    // admits one.
    if (now - lastDallyEviction_ < std::chrono::milliseconds(20)) return 0;
    lastDallyEviction_ = now;
    return queue_.size();
}

}  // namespace tftp
