#pragma once
// One transfer thread: an io_context, the sessions on it with the server's
// record of each granted transfer, and nothing shared with the other
// workers. A transfer lives on one worker, so its per-block path takes no
// lock and makes no thread hop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tftp/Budget.h"
#include "tftp/EventThreads.h"
#include "tftp/FlightGate.h"
#include "tftp/InFlight.h"
#include "tftp/Net.h"
#include "tftp/RequestClaims.h"
#include "tftp/ServerEvents.h"
#include "tftp/Session.h"
#include "tftp/Status.h"
#include "tftp/StopFlag.h"

namespace tftp {

/// What the server knows about a granted transfer, beyond what its Session
/// needs to run it: what the reports say, who is told of its end, and how.
struct GrantedTransfer {
    RequestFacts request;
    TPeerInfo peer;
    bool write = false;
    bool freeStreamOnComplete = false;
    std::int64_t total = -1;  ///< bytes expected, -1 when unknown (progress notes)
    RequestClaim claim;       ///< released when the result is final: a repeat is then a new transfer
    Reservation budget;       ///< its share of the server's budget, given back when this record is gone (socket closed)
};

class Worker final : public SessionHost {
public:
    /// Controlling thread. Builds the io_context's reactor now. A transfer's
    /// end is raised through events on threads, and releases what inflight
    /// counted for it at its grant. gate (may be null) queues this worker's
    /// downloads with every other's. All of them outlive the worker.
    Worker(ServerEvents& events, EventThreads& threads, InFlight& inflight, const StopFlag& stopping,
           FlightGate* gate);
    /// Controlling thread, after finish or when the thread never started.
    ~Worker() override { finish(); }

    /// The io_context a transfer's socket must belong to. Any thread.
    asio::io_context& io() { return io_; }
    /// Starts the worker's thread. Controlling thread, once.
    void startThread();
    /// Lets the io_context run out of work; then joins. Controlling thread.
    void finish();
    /// Hands a session and its record to this worker's thread, which starts
    /// it (or aborts it when the server is stopping). Any thread.
    void place(std::shared_ptr<Session> session, GrantedTransfer granted);
    /// A new request for something else (another name, or an upload) came
    /// from client: its downloads that sent their last block stop resending
    /// it (Session::supersede). The same name again is another program on
    /// that host, or a retry, and changes nothing. Any thread (posted).
    void supersede(const asio::ip::address& client, const std::string& name, bool write);
    /// Aborts every session: each client gets ERROR 0. Any thread (posted).
    void abortAll();
    /// Ends this worker's oldest running transfer of source (SourceOf its
    /// peer; empty: any) that has never heard from its peer and has resent its first
    /// packet at least silentTimeouts times (its peer gets ERROR 0), so
    /// its share of the budget comes free. Any thread (posted).
    void endSilent(const std::string& source, unsigned silentTimeouts);
    /// Closes up to count of this worker's uploads that are dallying
    /// (result final, socket kept to re-ACK a repeated last block), oldest
    /// first, so their sockets come free for new clients. Any thread
    /// (posted).
    void endDallying(std::size_t count = 1);
    /// Transfers placed here whose result is not final yet. Any thread.
    std::size_t load() const { return load_.load(std::memory_order_relaxed); }

private:
    void transferEnded(const std::shared_ptr<Session>& session) override;
    void transferProgress(const Session& session) override;
    void sessionClosed(Session& session) override;
    void finalAckDue(Session& session) override;
    // Lingering uploads (dallying to re-ACK) do not count: they hardly ever
    // wake up.
    bool alone(const Session&) const override { return running_ <= 1; }
    void placeHere(const Session& session, bool pin) override;
    std::optional<std::int64_t> spareCores() const override { return spareCores_.now(); }
    /// Lets the thread run anywhere again if session had placed it.
    void releasePlacement(const Session& session);

    struct Placed {
        std::shared_ptr<Session> session;
        std::shared_ptr<GrantedTransfer> granted;
    };

    ServerEvents& events_;
    EventThreads& eventThreads_;
    InFlight& inflight_;
    const StopFlag& stopping_;
    FlightGate* gate_;
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::unordered_map<const Session*, Placed> sessions_;  // this thread only
    /// Sessions whose final ACK is due: the only ones a next request can
    /// supersede, so a request costs a look at an empty set while there are none.
    std::unordered_set<const Session*> finalAckDue_;  // this thread only
    net::SpareCores spareCores_;  ///< read on this thread only
    /// Where this thread runs; built on the thread itself.
    std::optional<net::ThreadPlacement> placement_;  // this thread only
    const Session* placedBy_ = nullptr;               // this thread only
    std::size_t running_ = 0;  ///< sessions whose result is not final yet; this thread only
    std::atomic<std::size_t> load_{0};  ///< as running_, counted from place() on, for Workers::pick
};

/// The transfer threads. A worker runs all of its transfers on one thread,
/// so when the scheduler pre-empts it (a client it just woke, a busy
/// machine) every one of them waits; and against hundreds of runnable
/// client processes a handful of threads gets a handful of threads' share
/// of the CPU. So the set grows with the load: when every worker already
/// runs kTransfersPerWorker transfers, a request gets a new worker, up to
/// kMaxWorkers. Workers are not retired until stop; an idle one sleeps in
/// its reactor.
class Workers {
public:
    static constexpr std::size_t kTransfersPerWorker = 16;
    static constexpr std::size_t kMaxWorkers = 64;
    /// Downloads in full flight a core (FlightGate), unless set otherwise.
    static constexpr std::size_t kFullFlightPerCore = 8;
    /// Longest hold of a queued download's next datagram: well inside any
    /// client's first retransmission (1 s and more; a client that repeats
    /// sooner is answered at once).
    static constexpr std::chrono::milliseconds kQueuedHold{200};

    /// Every worker's (Worker). They outlive this. Controlling thread.
    Workers(ServerEvents& events, EventThreads& threads, InFlight& inflight, const StopFlag& stopping)
        : events_(events), eventThreads_(threads), inflight_(inflight), stopping_(stopping) {}
    /// Starts `initial` workers; grows up to `ceiling` (at least initial).
    /// fullFlight: downloads served at full speed at once, the younger ones
    /// queued behind them (FlightGate); 0: no bound. Controlling thread, once.
    void start(std::size_t initial, std::size_t ceiling, std::size_t fullFlight);
    /// The worker for a new transfer: the next in turn while it runs fewer
    /// than kTransfersPerWorker, else the least loaded one, or a new one when
    /// all are at kTransfersPerWorker and the ceiling allows (when one cannot
    /// be made, the least loaded carries on). Any thread.
    Worker& pick();
    /// Worker::supersede on every worker. Any thread.
    void supersede(const asio::ip::address& client, const std::string& name, bool write);
    /// Aborts every worker's sessions. Any thread.
    void abortAll();
    /// Lets every worker run out of work and joins them. Controlling thread,
    /// once nothing calls pick any more.
    void finish();
    /// Workers started so far. Any thread.
    std::size_t count() const { return started_.load(std::memory_order_acquire); }
    /// The i-th worker, i below count(). Any thread.
    Worker& at(std::size_t i) { return *slots_[i]; }

private:
    /// Makes and starts one more worker. Caller holds growing_.
    void grow();

    ServerEvents& events_;
    EventThreads& eventThreads_;
    InFlight& inflight_;
    const StopFlag& stopping_;
    /// Before slots_, so it outlives every worker and session.
    std::unique_ptr<FlightGate> gate_;
    std::vector<std::unique_ptr<Worker>> slots_;  ///< sized by start, never resized; the first started_ are live
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> next_{0};  ///< round-robin turn
    std::mutex growing_;
};

}  // namespace tftp
