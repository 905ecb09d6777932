#include "tftp/Session.h"

#include <algorithm>
#include <array>

#include <asio/post.hpp>

#include "tftp/FlightGate.h"
#include "tftp/Net.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"
#include "toolkit/rtl/Stream.h"

namespace tftp {
namespace {

#if defined(_WIN32)
/// Where the part of a datagram beyond a session's buffer goes; never read.
/// Winsock fails a receive of a datagram longer than its buffer with
/// WSAEMSGSIZE, and when that datagram was already queued the overlapped
/// WSARecvFrom fails at once yet still queues its completion packet (the
/// status behind it, STATUS_BUFFER_OVERFLOW, is a warning, not an error;
/// tools/wine-udp-iocp/UdpIocpOversize.cpp shows wine doing so). Asio
/// completes the failed call itself as well, so the operation completes
/// twice and the second completion runs on freed memory: one long datagram
/// from anyone at a transfer's port crashed the server. Behind this area no
/// datagram is ever cut short, so no receive fails that way. Shared by every
/// worker: what lands here is never read, so their writes do not matter.
std::array<std::uint8_t, 65536> spill;
#endif

}  // namespace

Session::Session(asio::io_context& io, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& peer,
                 std::unique_ptr<TStream> stream, bool write, Mode mode, const Negotiation& negotiation,
                 const Timing& timing, SessionHost& host, std::chrono::milliseconds progressInterval,
                 FileMapping mapping)
    : socket_(std::move(socket)),
      timer_(io),
      holdTimer_(io),
      peer_(peer),
      stream_(std::move(stream)),
      mapping_(std::move(mapping)),
      host_(host),
      peerLocal_(peer.address().is_loopback() ||
                 (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped() &&
                  asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).is_loopback())),
      started_(std::chrono::steady_clock::now()),
      progressInterval_(progressInterval),
      nextProgress_(started_ + progressInterval) {
    TransferPort& port = *this;
    if (write)
        transfer_ = std::make_unique<Receiver>(port, *stream_, mode, negotiation, timing);
    else
        transfer_ = std::make_unique<Sender>(port, *stream_, mode, negotiation, timing, mapping_.bytes());
    // An upload's DATA is up to a block plus its header; one byte more shows
    // an oversized block. A download only hears ACKs and ERRORs.
    rx_.resize(write ? kDataHeader + negotiation.params.blockSize + 1 : 1024);
}

Session::~Session() = default;

double Session::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::chrono::steady_clock::time_point Session::now() const {
    // The transfer's clock stops while a datagram is held, so its round
    // trips and timeouts are the network's and the client's, not the queue's.
    if (holding_) return holdStart_ - heldTotal_;
    return std::chrono::steady_clock::now() - heldTotal_;
}

void Session::start() {
    transfer_->start();
    if (transfer_->phase() == Phase::Running) receive();
    settle();
}

void Session::abort(const TftpError& error) {
    if (closed_) return;
    // The ERROR goes out at once, and no held DATA before it.
    holding_ = false;
    held_.clear();
    leaveGate();
    transfer_->abort(error);
    settle();
}

void Session::supersede() {
    if (closed_) return;
    transfer_->supersede();
    settle();
}

std::unique_ptr<TStream> Session::takeStream() { return std::move(stream_); }

void Session::send(std::span<const std::uint8_t> d) {
    // A new packet supersedes whatever was left of an earlier batch.
    pending_.clear();
    pendingPos_ = 0;
    if (!inFlight_ && sentFirst_) {
        held_.assign(d.begin(), d.end());
        heldBatch_ = false;
        if (holdSend()) return;
    }
    sentFirst_ = true;
    asio::error_code ec;
    // A full send buffer or an unreachable peer is a lost packet to the
    // protocol: the retransmission timer recovers it, so the error is dropped.
    socket_.send_to(asio::buffer(d.data(), d.size()), peer_, 0, ec);
}

void Session::sendMany(std::span<const Datagram> d) {
    // The views stay valid until the transfer changes its window, which it
    // does only from inside onDatagram/onTimer, and then it calls here again.
    pending_.assign(d.begin(), d.end());
    pendingPos_ = 0;
    if (!inFlight_ && sentFirst_) {
        held_.clear();
        heldBatch_ = true;
        if (holdSend()) return;
    }
    sentFirst_ = true;
    flush();
}

bool Session::holdSend() {
    if (holding_) return true;  // a newer datagram replaces the held one; the hold's end stays
    if (hold_.count() <= 0) return false;
    holding_ = true;
    holdStart_ = std::chrono::steady_clock::now();
    holdTimer_.expires_at(holdStart_ + hold_);
    holdTimer_.async_wait([self = shared_from_this(), start = holdStart_](const asio::error_code& ec) {
        // A later hold has its own end: this wait was for an earlier one.
        if (ec || !self->holding_ || self->holdStart_ != start || self->closed_) return;
        self->release();
    });
    return true;
}

void Session::release() {
    if (!holding_) return;
    holding_ = false;
    const auto held = std::chrono::steady_clock::now() - holdStart_;
    heldTotal_ += held;
    // The retransmission timer runs from the send, which is now.
    if (armed_) deadline_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(held);
    if (heldBatch_) {
        flush();
    } else {
        asio::error_code ec;
        socket_.send_to(asio::buffer(held_), peer_, 0, ec);  // a lost packet to the protocol, as in send
    }
    held_.clear();
    heldBatch_ = false;
    if (armed_ && !waiting_) waitTimer();
}

void Session::promote() {
    if (closed_) return;
    inFlight_ = true;
    release();
}

void Session::enterGate() {
    if (!gate_ || closed_) return;
    inGate_ = true;
    inFlight_ = gate_->enter(this, [w = weak_from_this(), ex = socket_.get_executor()] {
        asio::post(ex, [w] {
            if (auto self = w.lock()) self->promote();
        });
    });
}

void Session::leaveGate() {
    if (!inGate_) return;
    inGate_ = false;
    inFlight_ = true;
    gate_->leave(this);
}

void Session::flush() {
    if (closed_ || pendingPos_ >= pending_.size()) return;
    const auto r = net::SendBatch(socket_, peer_, std::span(pending_).subspan(pendingPos_));
    pendingPos_ += r.sent;
    if (r.error) sendFailed(r.error);
    if (!r.wouldBlock || pendingPos_ >= pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
        return;
    }
    if (waitingWritable_) return;
    waitingWritable_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        self->waitingWritable_ = false;
        if (ec) return;
        self->flush();
    });
}

void Session::sendFailed(std::error_code error) {
    if (sendFailurePosted_) return;
    sendFailurePosted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
        self->sendFailurePosted_ = false;
        if (self->closed_) return;
        self->transfer_->onSendFailed(error);
        self->settle();
    });
}

void Session::armTimer(std::chrono::microseconds after) {
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + after;
    if (!waiting_ || waitingUntil_ > deadline_) waitTimer();
}

void Session::cancelTimer() { armed_ = false; }

void Session::waitTimer() {
    waiting_ = true;
    waitingUntil_ = deadline_;
    const auto generation = ++generation_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation](const asio::error_code& ec) {
        self->onTimer(ec, generation);
    });
}

void Session::onTimer(const asio::error_code& ec, std::uint64_t generation) {
    if (generation != generation_) return;  // superseded by a nearer deadline
    waiting_ = false;
    if (ec == asio::error::operation_aborted || closed_ || !armed_) return;
    if (holding_) return;  // release() waits again, from the held send's time
    if (std::chrono::steady_clock::now() < deadline_) {
        waitTimer();
        return;
    }
    armed_ = false;
    // Its peer went silent: a transfer waiting on its timer frees its place
    // for one that moves, and is never queued again.
    leaveGate();
    gate_ = nullptr;
    transfer_->onTimer();
    settle();
}

void Session::receive() {
    // Lock-step speed is one round trip a block; sleeping in epoll and
    // being woken adds several microseconds to each on an idle machine,
    // while on a busy one polling costs more than it saves (WaitChoice).
    // Only while no other transfer shares this thread, and not while a
    // window waits for room in the send buffer: that wait's handler cannot
    // run while we poll.
    countingWait_ = spin_.count() > 0 && !waitingWritable_ && !holding_ && host_.alone(*this);
    if (countingWait_ && waitChoice_.mode() == WaitChoice::Mode::Poll) {
        spin();
        return;
    }
    socket_.async_receive_from(receiveBuffers(), from_,
                               [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                   self->onReceive(ec, n);
                               });
}

std::array<asio::mutable_buffer, 2> Session::receiveBuffers() {
#if defined(_WIN32)
    return {asio::buffer(rx_), asio::buffer(spill)};
#else
    // A longer datagram is cut to the buffer (recvmsg truncates silently).
    return {asio::buffer(rx_), asio::mutable_buffer()};
#endif
}

void Session::spin() {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + spin_;
    // A bounded run of datagrams, then back through the io_context, so a
    // stop, a timer or a newly arrived transfer on this thread gets its turn.
    for (int handled = 0; handled < 64;) {
        asio::error_code ec;
        const std::size_t n = socket_.receive_from(receiveBuffers(), from_, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (clock::now() < until) continue;
            // A peer slower than the spin: the wait goes on asleep.
            pollMissed_ = true;
            socket_.async_receive_from(receiveBuffers(), from_,
                                       [self = shared_from_this()](const asio::error_code& e, std::size_t k) {
                                           self->onReceive(e, k);
                                       });
            return;
        }
        deliver(ec, n);
        if (closed_) return;
        if (waitingWritable_) break;
        if (!host_.alone(*this) || waitChoice_.mode() != WaitChoice::Mode::Poll) {
            receive();  // asleep from here: another transfer came, or sleeping measured faster
            return;
        }
        countingWait_ = true;
        ++handled;
        until = clock::now() + spin_;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->receive();
    });
}

void Session::onReceive(const asio::error_code& ec, std::size_t size) {
    if (ec == asio::error::operation_aborted || closed_) return;
    deliver(ec, size);
    if (!closed_) receive();
}

void Session::deliver(const asio::error_code& ec, std::size_t size) {
    // What spilled past the buffer is dropped, as a truncating receive drops
    // it: an upload's oversized block still shows as one byte too many.
    size = std::min(size, rx_.size());
    if (!ec) {
        if (from_ == peer_) {
            // A place in full flight is taken with the client's first
            // answer: a request from a spoofed or vanished source never
            // answers, and holds none.
            if (!heard_) {
                enterGate();
                if (heardHook_) heardHook_();
            }
            heard_ = true;
            // The client repeated itself while its answer was held: it
            // waited long enough, whatever its own timeout is.
            if (holding_) release();
            if (countingWait_) countWait();
            transfer_->onDatagram({rx_.data(), size});
            if (!reported_ && progressInterval_.count() > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= nextProgress_) {
                    nextProgress_ = now + progressInterval_;
                    host_.transferProgress(*this);
                }
            }
        } else {
            // RFC 1350: a datagram from a foreign TID gets ERROR 5 and does
            // not touch the transfer.
            if (tidError_.empty()) EncodeError(tidError_, ErrorCode::UnknownTid, "Unknown transfer ID");
            asio::error_code ignored;
            socket_.send_to(asio::buffer(tidError_), from_, 0, ignored);
        }
    }
    // Receive errors on UDP (an ICMP report of an earlier send) say nothing
    // about the next datagram; the timer decides when the peer is gone.
    settle();
}

void Session::countWait() {
    countingWait_ = false;
    if (waitChoice_.waited(pollMissed_)) {
        const auto now = net::ThreadPreemptions();
        std::optional<std::int64_t> preempted;
        if (now && preemptionsAtCheck_) preempted = *now - *preemptionsAtCheck_;
        waitChoice_.check(preempted, host_.spareCores());
        preemptionsAtCheck_ = now;
    }
    pollMissed_ = false;
    const WaitChoice::Mode mode = waitChoice_.mode();
    // A run of polled waits counts the pre-emptions from its own start.
    if (mode == WaitChoice::Mode::Poll && lastMode_ == WaitChoice::Mode::Sleep)
        preemptionsAtCheck_ = net::ThreadPreemptions();
    place(placeChoice_.waited(mode, peerLocal_));
    lastMode_ = mode;
}

void Session::place(PlaceChoice::Step step) {
    if (step != PlaceChoice::Step::Keep) host_.placeHere(*this, step == PlaceChoice::Step::Pin);
}

void Session::settle() {
    const Phase phase = transfer_->phase();
    if (!finalAckReported_ && phase == Phase::Running && transfer_->awaitingFinalAck()) {
        finalAckReported_ = true;
        host_.finalAckDue(*this);
    }
    if (phase != Phase::Running && !reported_) {
        reported_ = true;
        leaveGate();
        host_.transferEnded(shared_from_this());
    }
    if (phase == Phase::Ended) close();
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    place(placeChoice_.ended());
    leaveGate();
    asio::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    holdTimer_.cancel();
    // Nothing sends from here on: the views of the window go, and then the
    // file's mapping they may point into.
    pending_.clear();
    pendingPos_ = 0;
    mapping_.reset();
    host_.sessionClosed(*this);
}

}  // namespace tftp
