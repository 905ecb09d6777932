#pragma once
// The admission of a request: the duplicate check, the budget and the
// queue before it (AdmissionQueue), the access event, the refusal's code,
// the server's limits and negotiation sized to the memory left, the
// transfer's own socket, and the hand-over to a worker. Every request is
// accepted, queued or refused here, and every refusal is answered and
// reported here.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "tftp/AdmissionQueue.h"
#include "tftp/Budget.h"
#include "tftp/EventThreads.h"
#include "tftp/FileMapping.h"
#include "tftp/InFlight.h"
#include "tftp/NoteGate.h"
#include "tftp/Options.h"
#include "tftp/Packet.h"
#include "tftp/RequestClaims.h"
#include "tftp/ServerEvents.h"
#include "tftp/StopFlag.h"
#include "tftp/Transfer.h"
#include "tftp/Worker.h"

namespace tftp {

/// The reason an access handler gave for the refusal it is returning
/// (TTrivialFTPServer::ExplainRefusal), kept for the request whose handler
/// runs on this thread; ignored outside an access handler. Any thread: each
/// sees its own.
void SetRefusalReason(std::string why);

/// The program's say in a request: the access events and the refusal's
/// code (TTrivialFTPServer's OnReadFile, OnWriteFile and FileExists), and
/// the sender they name.
struct AccessEvents {
    TObject* sender = nullptr;
    TAccessFileEvent onReadFile;
    TAccessFileEvent onWriteFile;
    TFileExistsHook fileExists;
};

class Admission {
public:
    /// Keeps the access events. Raises the rest through events, runs its
    /// work on eventThreads, counted in inflight, until stopping is raised.
    /// Those, workers and listenIo outlive this. Controlling thread.
    Admission(AccessEvents access, const TTFTPTuning& tuning, ServerEvents& events, EventThreads& eventThreads,
              InFlight& inflight, const StopFlag& stopping, Workers& workers, asio::io_context& listenIo);
    /// Releases the claims of what still waits. Controlling thread.
    ~Admission();

    /// Sizes the budget (descriptorLimit: the process's limit of open
    /// descriptors, -1 for none) and starts the queue's clock on the
    /// listening thread. Controlling thread, before serving.
    void start(long descriptorLimit);
    /// Drops what waits in the queue unanswered and stops its clock.
    /// Controlling thread, once no datagram is triaged any more.
    void stop();

    /// Serves, queues or refuses request, decoded from datagram, which came
    /// from `from` to local address `to`. A repeat of a request queued or
    /// still being served is dropped unanswered: the running transfer's own
    /// retransmission answers the client, and a second transfer on a second
    /// TID would be left talking to nobody. So is a repeat that arrived
    /// (`arrived`: when the listener took it) before the transfer it repeats
    /// ended, though the event threads reach it only afterwards. Event
    /// thread.
    void admit(std::span<const std::uint8_t> datagram, const Request& request, const asio::ip::udp::endpoint& from,
               const asio::ip::address& to, std::chrono::steady_clock::time_point arrived, const ListenerReply& reply);

    /// What the transfers hold and what waits. Any thread.
    TTFTPLoad load() const;

    /// Resends before an unheard transfer may be ended for room.
    static constexpr unsigned kSilentTimeouts = 3;

private:
    /// A request on its way through grant's steps: what its reports say,
    /// and once the access event granted it, its stream.
    struct Granting {
        QueuedRequest pending;
        Reservation reservation;
        bool write = false;
        RequestFacts facts;               ///< what its status lines say
        TPeerInfo peer;                   ///< what its events say
        std::unique_ptr<TStream> stream;  ///< the access event's
        bool freeOnComplete = false;      ///< the access event's freeStreamOnComplete
        FileMapping mapping;              ///< a download's file mapped to send from, when it could be
    };

    /// Runs a request that has its reservation, step by step: mail mode
    /// refused, the access event, the limits, negotiation sized to the
    /// memory left, the announced size, the socket, the record and the
    /// hand-over to a worker. Every step that refuses answers the client
    /// and reports why. Event thread, as are the steps below.
    void grant(QueuedRequest p, Reservation reservation);
    /// p with what its reports and events will say of it.
    static Granting granting(QueuedRequest p, Reservation reservation);
    /// Answers error to a request not granted and reports why.
    void refuse(const Granting& g, const TftpError& error, const std::string& why);
    /// Refuses for want of descriptors (ERROR 0, out of resources), and
    /// asks the workers to close a dallying upload for the next request.
    void refuseOutOfDescriptors(const Granting& g, const std::string& why);
    /// The access event: true with g.stream set when the handler granted
    /// the request, else refused with the reason.
    bool askAccess(Granting& g);
    /// The code of a refusal by the access handler (handled: the name it
    /// left), from the program's FileExists: ERROR 1 for a file that does
    /// not exist, else ERROR 2 with the handler's reason in the report.
    void refuseAccess(const Granting& g, const String& handled, const std::string& reason);
    /// Ends a granted request before its transfer starts: answers error,
    /// reports the end and raises the completion event.
    void fail(Granting& g, const TftpError& error, const std::string& why);
    /// The server's limits for g: the block size, the window budget, the
    /// file's size for tsize, the route's MTU.
    ServerLimits limitsFor(const Granting& g) const;
    /// false, having failed g, when an upload's announced size does not fit
    /// the space its stream may take.
    bool announcedSizeFits(Granting& g, const Negotiation& negotiation);
    /// The transfer's session on its own socket, given g's stream; null,
    /// having failed g, when no socket or memory can be had.
    std::shared_ptr<Session> openSession(Granting& g, Worker& worker, const Negotiation& negotiation);
    /// The server's record of g's transfer, which takes g's claim and
    /// reservation.
    static GrantedTransfer recordOf(Granting& g, const Negotiation& negotiation, const ServerLimits& limits);
    /// Reports the request and places its session and record on worker.
    void handOver(Granting g, Worker& worker, std::shared_ptr<Session> session, const Negotiation& negotiation,
                  const ServerLimits& limits);
    /// Admits what waits and fits now, newest first; refuses what waited
    /// too long; asks the workers to free what may be freed (the queue's
    /// turn decides each). Event thread.
    void pump();
    /// Asks the workers to end those sources' silent transfers and, for
    /// dallyToEnd requests, dallying uploads and anyone's silent transfers.
    void freeRoom(const std::vector<std::string>& silentSources, std::size_t dallyToEnd);
    /// Posts pump() once, however many ask before it runs. Any thread.
    void schedulePump();
    /// Arms the queue's clock. Listening thread.
    void tick();
    /// Tells each refused request's client the queue's answer (ERROR 0, out
    /// of resources) and notes it. Event thread.
    void refuseQueued(const QueueRefusal& refused);
    /// A rate-limited note of the requests dropped from the queue. Event thread.
    void noteQueueDrops();
    /// The negotiation for p, its window (and near the end of the memory
    /// its block) lowered until what the transfer may hold fits the
    /// memory left (mapped: a download sent from its file's mapping, which
    /// holds no payloads); reservation is resized to it. Event thread.
    Negotiation sized(const QueuedRequest& p, ServerLimits limits, Reservation& reservation, bool mapped);
    /// The socket for a granted transfer, opened on the listening thread and
    /// bound to the address the client wrote to. Throws std::system_error.
    asio::ip::udp::socket openTransferSocket(Worker& worker, const asio::ip::udp::endpoint& peer,
                                             const asio::ip::address& to, const TransferParams& params);

    const AccessEvents access_;
    const TTFTPTuning tuning_;
    Timing timing_;
    ServerEvents& events_;
    EventThreads& eventThreads_;
    InFlight& inflight_;
    const StopFlag& stopping_;
    Workers& workers_;
    asio::io_context& listenIo_;
    RequestClaims claims_;
    std::shared_ptr<Budget> budget_;
    MappingCache mappings_;  ///< the files downloaded last, kept mapped for the next download

    mutable std::mutex queueMutex_;  ///< guards the queue and the notes below
    AdmissionQueue queue_;
    std::atomic<bool> pumpPosted_{false};
    CountedNote queueDropNote_;  ///< guarded by queueMutex_
    NoteGate refusalNote_;       ///< guarded by queueMutex_
    std::unique_ptr<asio::steady_timer> clock_;  ///< listening thread
    std::atomic<bool> stopped_{false};
};

}  // namespace tftp
