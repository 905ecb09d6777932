#include "tftp/Worker.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "toolkit/rtl/Stream.h"

namespace tftp {

Worker::Worker(ServerEvents& events, EventThreads& threads, InFlight& inflight, const StopFlag& stopping,
               FlightGate* gate)
    : events_(events), eventThreads_(threads), inflight_(inflight), stopping_(stopping), gate_(gate),
      guard_(asio::make_work_guard(io_)) {
    // Asio builds an io_context's reactor (its epoll and wake-up
    // descriptors) with the first socket or timer. Doing it now means a
    // shortage of descriptors later refuses one request instead of failing
    // a worker's setup halfway, and keeps that cost off the first request.
    asio::ip::udp::socket socket(io_);
    asio::steady_timer timer(io_);
}

void Worker::startThread() {
    thread_ = std::thread([this] {
        placement_.emplace();
        // A handler that throws (out of memory in a transfer) must not take
        // the thread and every transfer on it down.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                Report("a transfer failed unexpectedly", e.what());
            }
        }
    });
}

void Worker::finish() {
    // Lingering uploads may still hold sockets; abortAll closed them, so the
    // io_context runs out of work by itself.
    guard_.reset();
    if (thread_.joinable()) thread_.join();
}

void Worker::place(std::shared_ptr<Session> session, GrantedTransfer granted) {
    load_.fetch_add(1, std::memory_order_relaxed);
    auto record = std::make_shared<GrantedTransfer>(std::move(granted));
    asio::post(io_, [this, session = std::move(session), record = std::move(record)] {
        sessions_.emplace(session.get(), Placed{session, record});
        ++running_;
        // Two transfers share the thread: it goes where the scheduler puts it.
        if (placedBy_ && running_ > 1) releasePlacement(*placedBy_);
        if (!record->write && gate_) session->setGate(gate_, Workers::kQueuedHold);
        if (stopping_.raised()) session->abort(ServerShuttingDown());
        else session->start();
    });
}

void Worker::transferEnded(const std::shared_ptr<Session>& session) {
    const auto placed = sessions_.find(session.get());
    if (placed == sessions_.end()) return;
    auto granted = placed->second.granted;
    // From here on the same request again is a new transfer (tftp-hpa's
    // "get a" twice reuses its port).
    granted->claim.release();
    releasePlacement(*session);
    --running_;
    load_.fetch_sub(1, std::memory_order_relaxed);
    // Tasks are copyable functions, so the stream travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<TStream>>(session->takeStream());
    eventThreads_.post([this, session, granted, box]() mutable {
        auto stream = std::move(*box);
        const auto& result = session->result();
        // A download the client moved on from after its last block is no
        // break-off: it is counted apart from the failures.
        const int code = result.outcome == Outcome::Probe || result.outcome == Outcome::Unacknowledged ? tsInfo : result.ok() ? tsComplete : tsFailed;
        events_.status(code, DescribeEnd(granted->request, result, session->seconds()));
        if (granted->freeStreamOnComplete) stream.reset();
        events_.complete(result.ok(), granted->peer, std::move(stream), granted->write);
        // The session's timer and socket belong to this worker's io_context:
        // the last reference is dropped there, not on an event thread.
        asio::post(io_, [s = std::move(session)] {});
        inflight_.release();
    });
}

void Worker::transferProgress(const Session& session) {
    const auto placed = sessions_.find(&session);
    if (placed == sessions_.end()) return;
    const auto& g = *placed->second.granted;
    auto text = DescribeProgress(g.request, session.result().bytes, g.total, session.seconds());
    eventThreads_.post([this, text = std::move(text)] { events_.status(tsProgress, text); });
}

void Worker::sessionClosed(Session& session) {
    // The handler that got here holds its own reference, so erasing the
    // map's one does not destroy the session under it.
    sessions_.erase(&session);
    finalAckDue_.erase(&session);
    releasePlacement(session);
}

void Worker::placeHere(const Session& session, bool pin) {
    if (!placement_) return;
    // A session whose result is final (an upload dallying to re-ACK) is not
    // counted in running_ and must not pin a thread another transfer uses.
    if (!pin || running_ > 1 || session.result().outcome != Outcome::Running) {
        releasePlacement(session);
        return;
    }
    if (placement_->pinHere()) placedBy_ = &session;
    else releasePlacement(session);
}

void Worker::releasePlacement(const Session& session) {
    if (placedBy_ != &session) return;
    placedBy_ = nullptr;
    placement_->unpin();
}

void Worker::finalAckDue(Session& session) {
    finalAckDue_.insert(&session);
}

void Worker::supersede(const asio::ip::address& client, const std::string& name, bool write) {
    // Always posted, never judged from another thread: a session registers
    // its due final ACK on this thread right after sending the last block,
    // and the client's next request can reach the admission before that
    // handler has finished. Queued behind it, the look finds the session.
    asio::post(io_, [this, client, name, write] {
        std::vector<std::shared_ptr<Session>> same;
        for (const Session* due : finalAckDue_) {
            const auto placed = sessions_.find(due);
            if (placed == sessions_.end()) continue;
            if (placed->second.session->peer().address() == client &&
                (write || placed->second.granted->request.name != name))
                same.push_back(placed->second.session);
        }
        for (const auto& s : same) s->supersede();
    });
}

void Worker::abortAll() {
    asio::post(io_, [this] {
        std::vector<std::shared_ptr<Session>> all;
        all.reserve(sessions_.size());
        for (const auto& [key, placed] : sessions_) all.push_back(placed.session);
        for (const auto& s : all) s->abort(ServerShuttingDown());
    });
}

void Workers::start(std::size_t initial, std::size_t ceiling, std::size_t fullFlight) {
    if (fullFlight > 0) gate_ = std::make_unique<FlightGate>(fullFlight);
    slots_.resize(std::max<std::size_t>({initial, ceiling, 1}));
    std::lock_guard lock(growing_);
    while (count() < std::max<std::size_t>(initial, 1)) grow();
}

void Workers::grow() {
    const std::size_t n = started_.load(std::memory_order_relaxed);
    auto w = std::make_unique<Worker>(events_, eventThreads_, inflight_, stopping_, gate_.get());
    w->startThread();
    slots_[n] = std::move(w);
    started_.store(n + 1, std::memory_order_release);
}

Worker& Workers::pick() {
    for (;;) {
        const std::size_t n = count();
        // In turn while the worker in turn has room: below the threshold
        // round robin spreads the transfers evenly at no cost.
        Worker* next = slots_[next_.fetch_add(1, std::memory_order_relaxed) % n].get();
        if (next->load() < kTransfersPerWorker) return *next;
        Worker* best = slots_[0].get();
        for (std::size_t i = 1; i < n && best->load() > 0; ++i)
            if (slots_[i]->load() < best->load()) best = slots_[i].get();
        if (best->load() < kTransfersPerWorker || n >= slots_.size()) return *best;
        std::unique_lock lock(growing_);
        // Another request may have grown the set meanwhile: look again.
        if (count() != n) continue;
        try {
            grow();
        } catch (const std::system_error& e) {
            // No descriptors or no thread for another worker: the ones there
            // are carry the load.
            Report("no further transfer thread", e.what());
            return *best;
        }
        return *slots_[n];
    }
}

void Workers::supersede(const asio::ip::address& client, const std::string& name, bool write) {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) slots_[i]->supersede(client, name, write);
}

void Workers::abortAll() {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) slots_[i]->abortAll();
}

void Workers::finish() {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) slots_[i]->finish();
}

}  // namespace tftp

namespace tftp {

void Worker::endSilent(const std::string& source, unsigned silentTimeouts) {
    asio::post(io_, [this, source, silentTimeouts] {
        std::shared_ptr<Session> oldest;
        for (const auto& [key, placed] : sessions_) {
            const auto& s = placed.session;
            if (s->heardFromPeer() || s->result().outcome != Outcome::Running) continue;
            if (s->result().retransmits < silentTimeouts) continue;
            if (!source.empty() && SourceOf(s->peer().address()) != source) continue;
            if (!oldest || s->seconds() > oldest->seconds()) oldest = s;
        }
        // Its peer never answered our first packet, resent again and
        // again: a spoofed or abandoned request, the cheapest to end.
        if (oldest) oldest->abort({ErrorCode::NotDefined, "Server busy: this transfer never heard from its client and was ended"});
    });
}

void Worker::endDallying(std::size_t count) {
    asio::post(io_, [this, count] {
        std::vector<std::shared_ptr<Session>> dallying;
        for (const auto& [key, placed] : sessions_)
            if (placed.session->result().outcome != Outcome::Running) dallying.push_back(placed.session);
        const std::size_t n = std::min(count, dallying.size());
        std::partial_sort(dallying.begin(), dallying.begin() + static_cast<std::ptrdiff_t>(n), dallying.end(),
                          [](const auto& a, const auto& b) { return a->seconds() > b->seconds(); });
        // Their results are final and their clients were told so; only a
        // repeat of a lost last ACK would still be answered.
        for (std::size_t i = 0; i < n; ++i) dallying[i]->abort({ErrorCode::NotDefined, "Server busy"});
    });
}

}  // namespace tftp
