#include "tftp/Admission.h"

#include <algorithm>
#include <future>
#include <system_error>

#include <asio/post.hpp>

#include "tftp/Endpoint.h"
#include "tftp/FreeSpace.h"
#include "tftp/Net.h"
#include "tftp/Options.h"
#include "tftp/Sender.h"
#include "tftp/Session.h"
#include "tftp/Status.h"
#include "toolkit/rtl/Stream.h"

using asio::ip::udp;

namespace tftp {

namespace {
// An access handler runs on the thread that admits its request, and says why
// it refuses before it returns: while it runs, this thread's slot points at
// the admitting call's own string. A plain pointer, never an object with a
// destructor: MinGW's emulated thread-locals free their storage before such
// destructors run at thread exit, so a thread_local std::string would be
// destroyed in freed memory whenever an event thread ends (a crash, at times,
// as the server stops).
thread_local std::string* refusalReason = nullptr;

// Points this thread's slot at reason for as long as it lives.
class RefusalReasonSlot {
public:
    explicit RefusalReasonSlot(std::string& reason) : outer_(refusalReason) { refusalReason = &reason; }
    ~RefusalReasonSlot() { refusalReason = outer_; }
    RefusalReasonSlot(const RefusalReasonSlot&) = delete;
    RefusalReasonSlot& operator=(const RefusalReasonSlot&) = delete;

private:
    std::string* outer_;
};
}  // namespace

void SetRefusalReason(std::string why) {
    if (refusalReason != nullptr) *refusalReason = std::move(why);
}

namespace {

/// Memory every transfer holds beyond its blocks: the session, its
/// receive buffer, the socket's reactor state, the stream's own buffer.
constexpr std::uint64_t kTransferOverhead = 16 * 1024;
/// Reserved before anything is opened for a request: the smallest
/// transfer (lock-step 512-byte blocks) fits in it.
constexpr std::uint64_t kMinGrant = 64 * 1024;
/// Below this much of the memory budget left, transfers get only small
/// windows, so the last part of the budget serves many clients.
constexpr std::uint64_t kSmallGrant = 128 * 1024;
/// The queue's bounds from the tuning.
QueueBounds QueueBoundsOf(const TTFTPTuning& tuning) {
    QueueBounds bounds;
    bounds.perSource = static_cast<std::size_t>(std::max(1, tuning.MaxQueuedPerSource));
    bounds.total = static_cast<std::size_t>(std::max(1, tuning.MaxQueuedRequests));
    bounds.maxWait = std::chrono::milliseconds(std::max(0, tuning.MaxQueueWaitMs));
    return bounds;
}
/// Descriptors kept back from the transfers: each worker thread's reactor
/// (epoll, its wake-up and timer descriptors), the ERROR replies' fresh
/// sockets, the log, the window.
constexpr long kDescriptorReserve = 3 * static_cast<long>(Workers::kMaxWorkers) + 64;

/// What an upload holds: the writes it gathers (Receiver: a window of
/// blocks, 16 KiB to 256 KiB) and the datagram being received.
std::uint64_t UploadHeld(const TransferParams& p) {
    const std::uint64_t gathered =
        std::clamp<std::uint64_t>(std::uint64_t{p.windowSize} * p.blockSize, 16 * 1024, 256 * 1024);
    return gathered + 2 * (std::uint64_t{p.blockSize} + kDataHeader + 1);
}

}  // namespace

Admission::Admission(AccessEvents access, const TTFTPTuning& tuning, ServerEvents& events,
                     EventThreads& eventThreads, InFlight& inflight, const StopFlag& stopping, Workers& workers,
                     asio::io_context& listenIo)
    : access_(std::move(access)),
      tuning_(tuning),
      events_(events),
      eventThreads_(eventThreads),
      inflight_(inflight),
      stopping_(stopping),
      workers_(workers),
      listenIo_(listenIo),
      queue_(QueueBoundsOf(tuning)) {
    timing_.initial = std::chrono::milliseconds(std::max(1, tuning.RetransmitTimeoutMs));
    timing_.ceiling = std::chrono::milliseconds(std::max(1, tuning.MaxRetransmitTimeoutMs));
    timing_.maxRetries = static_cast<unsigned>(std::max(0, tuning.MaxRetries));
    if (tuning.MinRetransmitTimeoutUs > 0) timing_.floor = std::chrono::microseconds(tuning.MinRetransmitTimeoutUs);
    timing_.dally = std::chrono::milliseconds(std::max(0, tuning.DallyMs));
}

Admission::~Admission() {
    // Queued requests release their claims here, before claims_ goes.
    std::lock_guard lock(queueMutex_);
    queue_.clear();
}

void Admission::start(long descriptorLimit) {
    BudgetLimits limits;
    limits.transfers = static_cast<std::size_t>(std::max(1, tuning_.MaxTransfers));
    if (tuning_.MaxDescriptors > 0) {
        limits.descriptors = static_cast<std::size_t>(tuning_.MaxDescriptors);
    } else if (descriptorLimit > 0) {
        const long open = net::OpenDescriptors();
        const long free = std::max<long>(0, descriptorLimit - std::max<long>(open, 0));
        // A small limit keeps half for the rest of the program rather than
        // leaving the transfers nothing.
        limits.descriptors = static_cast<std::size_t>(std::max(free - kDescriptorReserve, free / 2));
    } else {
        limits.descriptors = limits.transfers * Reservation::kDescriptors;
    }
    limits.descriptors = std::max<std::size_t>(limits.descriptors, Reservation::kDescriptors);
    limits.memory = static_cast<std::uint64_t>(std::max<std::int64_t>(tuning_.MaxTransferMemoryBytes, kMinGrant));
    limits.unheardPerSource = static_cast<std::size_t>(std::max(1, tuning_.MaxUnheardPerSource));
    budget_ = std::make_shared<Budget>(limits, [this] { schedulePump(); });
    clock_ = std::make_unique<asio::steady_timer>(listenIo_);
    tick();
}

void Admission::stop() {
    stopped_ = true;
    std::promise<void> stopped;
    asio::post(listenIo_, [&] {
        if (clock_) clock_->cancel();
        stopped.set_value();
    });
    stopped.get_future().wait();
    std::lock_guard lock(queueMutex_);
    queue_.clear();
}

void Admission::tick() {
    if (stopped_) return;
    clock_->expires_after(std::chrono::milliseconds(250));
    clock_->async_wait([this](const asio::error_code& ec) {
        if (ec || stopped_) return;
        bool waiting = false;
        {
            std::lock_guard lock(queueMutex_);
            waiting = !queue_.empty();
        }
        // Requests wait for room that frees without a release to say so
        // (a silent transfer reaching its third resend) and age out.
        if (waiting) schedulePump();
        tick();
    });
}

void Admission::schedulePump() {
    if (stopped_ || stopping_.raised()) return;
    if (pumpPosted_.exchange(true)) return;
    eventThreads_.post(inflight_.held([this] {
        pumpPosted_ = false;
        pump();
    }));
}

TTFTPLoad Admission::load() const {
    TTFTPLoad l;
    if (!budget_) return l;
    const auto use = budget_->use();
    const auto& limits = budget_->limits();
    l.transfers = use.transfers;
    l.unheard = use.unheard;
    l.descriptors = use.descriptors;
    l.memoryBytes = use.memory;
    l.maxTransfers = limits.transfers;
    l.maxDescriptors = limits.descriptors;
    l.maxMemoryBytes = limits.memory;
    std::lock_guard lock(queueMutex_);
    l.queueDropped = queue_.dropped();
    l.queued = queue_.size();
    return l;
}

void Admission::admit(std::span<const std::uint8_t> datagram, const Request& request, const udp::endpoint& from,
                      const asio::ip::address& to, std::chrono::steady_clock::time_point arrived,
                      const ListenerReply& reply) {
    const auto peerEp = Unmapped(from);
    std::string key = EndpointText(peerEp);
    key.push_back('\n');
    key.append(datagram.begin(), datagram.end());
    QueuedRequest p;
    if (claims_.claim(key, p.claim, arrived) == ClaimResult::Repeat) return;
    p.datagram.assign(datagram.begin(), datagram.end());
    p.request = request;
    p.peer = peerEp;
    p.to = to;
    p.source = SourceOf(peerEp.address());
    p.queued = std::chrono::steady_clock::now();
    p.reply = reply;

    Reservation reservation;
    QueueRefusal refused;
    {
        // Served at once when it fits: the newest request goes first (see
        // pump).
        std::lock_guard lock(queueMutex_);
        Shortage why = Shortage::None;
        reservation = budget_->reserve(p.source, kMinGrant, why);
        if (!reservation) refused = queue_.enqueue(std::move(p));
    }
    refuseQueued(refused);
    if (reservation) grant(std::move(p), std::move(reservation));
    else schedulePump();  // room may have freed since the pump last looked
}

void Admission::pump() {
    if (stopped_ || stopping_.raised()) return;
    QueueTurn turn;
    {
        std::lock_guard lock(queueMutex_);
        turn = queue_.turn(*budget_, kMinGrant, std::chrono::steady_clock::now());
    }
    freeRoom(turn.silentSources, turn.dallyingToEnd);
    refuseQueued(turn.expired);
    noteQueueDrops();
    for (auto& [p, reservation] : turn.ready) {
        // Each on an event thread of its own: an access handler may block.
        auto box = std::make_shared<std::pair<QueuedRequest, Reservation>>(std::move(p), std::move(reservation));
        eventThreads_.post(inflight_.held([this, box] {
            if (stopping_.raised()) return;
            grant(std::move(box->first), std::move(box->second));
        }));
    }
}

void Admission::freeRoom(const std::vector<std::string>& silentSources, std::size_t dallyToEnd) {
    for (const auto& source : silentSources)
        for (std::size_t i = 0; i < workers_.count(); ++i) workers_.at(i).endSilent(source, kSilentTimeouts);
    if (dallyToEnd == 0) return;
    const std::size_t workers = std::max<std::size_t>(1, workers_.count());
    for (std::size_t i = 0; i < workers_.count(); ++i) {
        workers_.at(i).endDallying(dallyToEnd / workers + 1);
        workers_.at(i).endSilent({}, kSilentTimeouts);
    }
}

void Admission::refuseQueued(const QueueRefusal& refused) {
    if (refused.requests.empty()) return;
    for (const auto& p : refused.requests) p.reply(refused.error);
    const auto now = std::chrono::steady_clock::now();
    {
        // Every one is counted in the queue's note; the first in a second
        // is also told in full.
        std::lock_guard lock(queueMutex_);
        if (!refusalNote_.due(now)) return;
    }
    const QueuedRequest& p = refused.requests.front();
    RequestFacts facts;
    facts.write = p.request.opcode == Opcode::Wrq;
    facts.name = p.request.filename;
    facts.peer = EndpointText(p.peer);
    events_.status(tsFailed, DescribeRefusal(facts, refused.error, refused.why));
}

void Admission::noteQueueDrops() {
    std::uint64_t count = 0;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(queueMutex_);
        count = queueDropNote_.take(queue_.dropped(), std::chrono::steady_clock::now());
        if (count == 0) return;
        waiting = queue_.size();
    }
    events_.status(tsInfo, "Dropped " + std::to_string(count) +
                               " request(s) from the admission queue, which holds the requests waiting for room: "
                               "a source's oldest past Tuning().MaxQueuedPerSource (" +
                               std::to_string(tuning_.MaxQueuedPerSource) +
                               ", unanswered), the oldest of all past Tuning().MaxQueuedRequests (" +
                               std::to_string(tuning_.MaxQueuedRequests) +
                               ") or one that waited Tuning().MaxQueueWaitMs (told \"" + std::string(kOutOfResources) +
                               "\"); " + std::to_string(waiting) + " waiting now");
}

void Admission::grant(QueuedRequest p, Reservation reservation) {
    Granting g = granting(std::move(p), std::move(reservation));
    if (g.pending.request.mode == Mode::Mail) {
        refuse(g, {ErrorCode::IllegalOperation, "Mail mode is not supported; use octet or netascii"},
               "mail mode is obsolete (RFC 1350) and not served");
        return;
    }
    if (!askAccess(g)) return;

    // From here on the transfer is granted: whatever happens, the completion
    // event fires exactly once and the stream is released exactly once.
    if (stopping_.raised()) {
        fail(g, ServerShuttingDown(), "the server is stopping");
        return;
    }
    const ServerLimits limits = limitsFor(g);
    // Mapped before sizing: a download sent from its file's mapping holds
    // no payload ring, and the memory it is granted says so. Sizing only
    // ever lowers the block the options ask for, so a download whose block
    // is below what is sent from a mapping is not mapped at all (no fstat,
    // no cache lookup, no mmap of a file it would only let go again).
    if (!g.write && Negotiate(g.pending.request.opcode, g.pending.request.options, limits).params.blockSize >=
                        FileMapping::kSmallestBlock)
        g.mapping = FileMapping::Of(*g.stream, g.pending.request.mode, &mappings_);
    Negotiation negotiation = sized(g.pending, limits, g.reservation, static_cast<bool>(g.mapping));
    if (g.mapping && negotiation.params.blockSize < FileMapping::kSmallestBlock) {
        g.mapping.reset();
        negotiation = sized(g.pending, limits, g.reservation, false);
    }
    g.facts.granted = negotiation.accepted;
    if (!announcedSizeFits(g, negotiation)) return;
    Worker& worker = workers_.pick();
    std::shared_ptr<Session> session = openSession(g, worker, negotiation);
    if (!session) return;
    handOver(std::move(g), worker, std::move(session), negotiation, limits);
}

Admission::Granting Admission::granting(QueuedRequest p, Reservation reservation) {
    Granting g;
    const Request& request = p.request;
    g.write = request.opcode == Opcode::Wrq;
    g.facts.write = g.write;
    g.facts.name = request.filename;
    g.facts.peer = EndpointText(p.peer);
    g.facts.mode = request.modeText;
    g.facts.asked = request.options;
    g.peer = TPeerInfo{p.peer.address().to_string(), p.peer.port()};
    g.pending = std::move(p);
    g.reservation = std::move(reservation);
    return g;
}

void Admission::refuse(const Granting& g, const TftpError& error, const std::string& why) {
    g.pending.reply(error);
    events_.status(tsFailed, DescribeRefusal(g.facts, error, why));
}

void Admission::refuseOutOfDescriptors(const Granting& g, const std::string& why) {
    // The name is not at fault: the client is told the truth, and a
    // dallying upload gives up its socket for the next one.
    for (std::size_t i = 0; i < workers_.count(); ++i) workers_.at(i).endDallying();
    refuse(g, ServerOutOfResources(), why);
}

bool Admission::askAccess(Granting& g) {
    // The access event: arrives with grant true and no stream.
    const auto& handler = g.write ? access_.onWriteFile : access_.onReadFile;
    if (!handler) {
        refuse(g, StandardError(ErrorCode::AccessViolation),
               std::string("no handler serves ") + (g.write ? "uploads" : "downloads"));
        return false;
    }
    String fileName = g.pending.request.filename;
    bool granted = true;
    std::string reason;  // what the handler says of its refusal
    try {
        const RefusalReasonSlot slot(reason);
        handler(access_.sender, fileName, g.peer, granted, g.stream, g.freeOnComplete);
    } catch (const EStreamError& e) {
        g.stream.reset();
        if (OutOfDescriptors(e.code())) {
            refuseOutOfDescriptors(g, std::string("no descriptor to open the file: ") + e.what());
            return false;
        }
        refuse(g, FromSystemError(e.code(), "Cannot open the file"), std::string("the access handler raised: ") + e.what());
        return false;
    } catch (const std::exception& e) {
        g.stream.reset();
        refuse(g, StandardError(ErrorCode::AccessViolation), std::string("the access handler raised: ") + e.what());
        return false;
    }
    g.facts.path = fileName;
    if (!granted) {
        g.stream.reset();
        refuseAccess(g, fileName, reason);
        return false;
    }
    if (!g.stream) {
        refuse(g, {ErrorCode::NotDefined, "Server error: no file to transfer"},
               "the access handler granted the request without a stream");
        return false;
    }
    return true;
}

void Admission::refuseAccess(const Granting& g, const String& handled, const std::string& reason) {
    // Where files live is the program's business: without its hook the
    // engine knows nothing of files and calls every refusal an access
    // violation.
    bool exists = true;
    if (access_.fileExists) {
        try {
            exists = access_.fileExists(g.pending.request.filename, handled);
        } catch (const std::system_error& e) {
            if (OutOfDescriptors(e.code())) {
                refuseOutOfDescriptors(g, std::string("no descriptor to look the name up: ") + e.what());
                return;
            }
            exists = false;  // a name the file system cannot even look up does not exist
        } catch (const std::exception&) {
            exists = false;
        }
    }
    if (exists)
        refuse(g, StandardError(ErrorCode::AccessViolation),
               reason.empty() ? std::string("access refused") : "access refused: " + Printable(reason, 300));
    else
        refuse(g, StandardError(ErrorCode::FileNotFound), "no such file");
}

void Admission::fail(Granting& g, const TftpError& error, const std::string& why) {
    g.pending.reply(error);
    TransferResult r;
    r.outcome = Outcome::LocalError;
    r.sent = error;
    r.errorSent = true;
    r.detail = why;
    events_.status(tsFailed, DescribeEnd(g.facts, r, 0));
    if (g.freeOnComplete) g.stream.reset();
    events_.complete(false, g.peer, std::move(g.stream), g.write);
}

ServerLimits Admission::limitsFor(const Granting& g) const {
    ServerLimits limits;
    limits.maxBlockSize = static_cast<std::uint16_t>(std::clamp(tuning_.MaxBlockSize, 8, 65464));
    // A download's window must fit the client's buffer; an upload's lands in
    // ours, which is set large below.
    limits.windowBudget = static_cast<std::uint64_t>(
        std::max<std::int64_t>(g.write ? tuning_.SocketBufferBytes : tuning_.WindowBudgetBytes, 0));
    if (!g.write && g.pending.request.mode == Mode::Octet) {
        try {
            limits.fileSize = g.stream->Size();
        } catch (const std::exception&) {
            limits.fileSize = -1;  // tsize is then simply not offered
        }
    }
    if (FindOption(g.pending.request.options, "blksize") != nullptr) {
        // Boot ROMs often cannot reassemble fragments: one DATA datagram must
        // fit the MTU of the interface it leaves by.
        const auto payload = net::PathPayloadLimit(g.pending.peer);
        if (payload > kDataHeader + 8)
            limits.maxBlockSize = static_cast<std::uint16_t>(std::min<std::size_t>(limits.maxBlockSize, payload - kDataHeader));
    }
    return limits;
}

bool Admission::announcedSizeFits(Granting& g, const Negotiation& negotiation) {
    if (!g.write || negotiation.params.transferSize < 0) return true;
    // RFC 2349 lets the announced size refuse an upload up front. One
    // datagram, perhaps spoofed, must not take the share's disk, nor
    // learn its free space to the byte: see FreeSpace.h. Nothing is
    // reserved until the client's first DATA.
    std::int64_t available = -1;
    try {
        available = g.stream->SpaceAvailable();
    } catch (const std::exception&) {
        available = -1;  // unknown: the write itself will tell
    }
    const std::int64_t largest = LargestFittingUpload(available);
    if (negotiation.params.transferSize <= largest) return true;
    fail(g, StandardError(ErrorCode::DiskFull),
         "the announced size of " + std::to_string(negotiation.params.transferSize) + " bytes does not fit: " +
             std::to_string(available) + " bytes free, of which uploads may take " + std::to_string(largest));
    return false;
}

std::shared_ptr<Session> Admission::openSession(Granting& g, Worker& worker, const Negotiation& negotiation) {
    try {
        return std::make_shared<Session>(worker.io(), openTransferSocket(worker, g.pending.peer, g.pending.to, negotiation.params),
                                         g.pending.peer, std::move(g.stream), g.write, g.pending.request.mode, negotiation,
                                         timing_, worker, std::chrono::milliseconds(std::max(0, tuning_.ProgressIntervalMs)),
                                         std::move(g.mapping));
    } catch (const std::system_error& e) {
        // Out of descriptors or buffers beyond what the budget knows of
        // (another part of the program holds them): this request is
        // refused with the reason, a dallying upload gives up its socket
        // for the next one, and the server carries on. The stream is still
        // ours: the Session was never built.
        for (std::size_t i = 0; i < workers_.count(); ++i) workers_.at(i).endDallying();
        fail(g, ServerOutOfResources(), std::string("no socket for the transfer: ") + e.what());
    } catch (const std::bad_alloc&) {
        fail(g, ServerOutOfResources(), "out of memory for the transfer");
    }
    return nullptr;
}

GrantedTransfer Admission::recordOf(Granting& g, const Negotiation& negotiation, const ServerLimits& limits) {
    GrantedTransfer granted;
    granted.request = std::move(g.facts);
    granted.peer = std::move(g.peer);
    granted.write = g.write;
    granted.freeStreamOnComplete = g.freeOnComplete;
    granted.total = g.write ? negotiation.params.transferSize : limits.fileSize;
    granted.claim = std::move(g.pending.claim);
    granted.budget = std::move(g.reservation);
    return granted;
}

void Admission::handOver(Granting g, Worker& worker, std::shared_ptr<Session> session, const Negotiation& negotiation,
                         const ServerLimits& limits) {
    events_.status(tsRequest, DescribeRequest(g.facts));
    // The options asked are said once, here. A transfer keeps only what its
    // later lines name: a datagram's worth of options, held by each of
    // thousands of transfers, would take gigabytes.
    std::vector<Option>().swap(g.facts.asked);
    inflight_.hold();  // released when the completion event has returned
    // Every block size gains from polling: a large block's copies make the
    // round trip longer, not the wake-up cheaper. A peer slower than the
    // spin turns it off.
    session->setSpin(std::chrono::microseconds(std::max(0, tuning_.SpinMicroseconds)));
    session->setHeardHook(g.reservation.heardHook());
    GrantedTransfer granted = recordOf(g, negotiation, limits);
    // The client's next transfer: it has every block of a download whose
    // last ACK it skipped (iPXE and pxelinux do). Only granted requests
    // count, so a flood of refused ones costs the workers nothing.
    workers_.supersede(g.pending.peer.address(), granted.request.name, g.write);
    worker.place(std::move(session), std::move(granted));
}

Negotiation Admission::sized(const QueuedRequest& p, ServerLimits limits, Reservation& reservation, bool mapped) {
    const bool write = p.request.opcode == Opcode::Wrq;
    const std::int64_t left = write ? -1 : limits.fileSize;
    const auto held = [&](const Negotiation& n) {
        return kTransferOverhead + (write ? UploadHeld(n.params) : Sender::MostHeld(n.params, p.request.mode, left, mapped));
    };
    // What one transfer may take: an eighth of what is left above half the
    // budget, so the first transfers of a crowd get their whole window and
    // the rest, however many, small ones; never less than a small window.
    const std::uint64_t budget = budget_->limits().memory;
    const std::uint64_t room = budget_->memoryRoom() + reservation.memory();
    const std::uint64_t share = std::max(kSmallGrant, room > budget / 2 ? (room - budget / 2) / 8 : 0);
    Negotiation n = Negotiate(p.request.opcode, p.request.options, limits);
    for (;;) {
        const auto need = held(n);
        if (need <= share && reservation.resize(need)) return n;
        // Smaller, step by step: half the window (RFC 7440 lets the server
        // lower it); then, at a window of one, half the block (RFC 2348 lets
        // it lower that too), down to RFC 1350's 512.
        if (n.params.windowSize > 1) {
            limits.windowBudget = std::max<std::uint64_t>(
                1, std::min<std::uint64_t>(limits.windowBudget,
                                           std::uint64_t{n.params.windowSize} * n.params.blockSize) / 2);
        } else if (n.params.blockSize > 512) {
            limits.maxBlockSize = static_cast<std::uint16_t>(std::max(512, n.params.blockSize / 2));
        } else {
            break;
        }
        n = Negotiate(p.request.opcode, p.request.options, limits);
    }
    // The smallest transfer there is: it fits in what was reserved first.
    reservation.resize(std::min(held(n), reservation.memory()));
    return n;
}

udp::socket Admission::openTransferSocket(Worker& worker, const udp::endpoint& peer, const asio::ip::address& to,
                                          const TransferParams& params) {
    udp::socket socket(worker.io());
    {
        // Opened on the listening thread: Asio keeps each socket's reactor
        // state for the io_context's whole life, and allocated here, among
        // the request's own short-lived allocations, a burst of thousands of
        // transfers would leave those states scattered one a page over the
        // heap, pinning it after the burst. The listening thread allocates
        // little else, so they stay packed.
        std::promise<asio::error_code> opened;
        asio::post(listenIo_, [&] {
            asio::error_code ec;
            socket.open(peer.protocol(), ec);
            opened.set_value(ec);
        });
        if (const auto ec = opened.get_future().get()) throw std::system_error(ec);
    }
    // Answer from the address the client wrote to; a client that sees
    // replies from another address of this machine drops them.
    asio::error_code local;
    if (!to.is_unspecified() && to.is_v6() == peer.address().is_v6()) socket.bind(udp::endpoint(to, 0), local);
    if (to.is_unspecified() || to.is_v6() != peer.address().is_v6() || local)
        socket.bind(udp::endpoint(peer.protocol(), 0));
    socket.non_blocking(true);
    net::IgnoreIcmpErrors(socket);
    asio::error_code optional;  // smaller buffers only cost speed
    const int buffer = static_cast<int>(std::min<std::int64_t>(
        tuning_.SocketBufferBytes,
        std::max<std::int64_t>(256 * 1024, 2 * static_cast<std::int64_t>(params.windowSize) * (params.blockSize + 4))));
    socket.set_option(asio::socket_base::send_buffer_size(buffer), optional);
    socket.set_option(asio::socket_base::receive_buffer_size(buffer), optional);
    return socket;
}

}  // namespace tftp
