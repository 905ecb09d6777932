#pragma once
// The Asio adapter of one transfer: it owns the transfer's socket (its own
// ephemeral port, the server's TID), its retransmission timer and its
// stream, and drives the Sender or Receiver through the TransferPort seam.
// Everything here runs on the one worker thread whose io_context the socket
// belongs to, so the per-block path takes no lock and makes no thread hop.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "tftp/FileMapping.h"
#include "tftp/PlaceChoice.h"
#include "tftp/Transfer.h"
#include "tftp/WaitChoice.h"

class TStream;

namespace tftp {

class FlightGate;
class Session;

/// What a session reports to the server that owns it. Called on the
/// session's worker thread.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    /// The result is final (the transfer may still linger to re-ACK).
    virtual void transferEnded(const std::shared_ptr<Session>& session) = 0;
    /// A progress note is due.
    virtual void transferProgress(const Session& session) = 0;
    /// The socket is closed; the session will do nothing more.
    virtual void sessionClosed(Session& session) = 0;
    /// A download's last block went out; its final ACK is due (once a
    /// session). Until the session closes, a request for something else
    /// from its client may supersede it.
    virtual void finalAckDue(Session& session) = 0;
    /// true when this session is the only one on its thread, so waiting
    /// for its peer by polling delays nobody else.
    virtual bool alone(const Session& session) const = 0;
    /// The session, alone on its thread and waiting asleep for a peer on
    /// this machine, asks the thread to stay on the CPU it runs on now
    /// (pin), or to run anywhere again. Ignored unless session is alone.
    virtual void placeHere(const Session& session, bool pin) = 0;
    /// The cores left once every thread ready to run has one
    /// (net::SpareCores), none where unknown.
    virtual std::optional<std::int64_t> spareCores() const = 0;
};

class Session final : public std::enable_shared_from_this<Session>, private TransferPort {
public:
    /// socket: opened and bound, belonging to io. write: an upload (the
    /// Receiver runs it), else a download (the Sender), sent from mapping
    /// when it holds the stream's file (kept until the socket closes).
    /// Any thread (before start).
    Session(asio::io_context& io, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& peer,
            std::unique_ptr<TStream> stream, bool write, Mode mode, const Negotiation& negotiation,
            const Timing& timing, SessionHost& host, std::chrono::milliseconds progressInterval,
            FileMapping mapping = {});
    ~Session() override;

    /// Lets the session poll its socket for up to spin after each send
    /// before it sleeps in the reactor, while it is alone on its thread and
    /// polling pays (WaitChoice: the poller is not pre-empted, the peer
    /// answers within the spin); 0 turns it off. Worker thread, before start.
    void setSpin(std::chrono::microseconds spin) { spin_ = spin; }
    /// Called once, on the worker thread, when the peer is first heard
    /// from its TID. Worker thread, before start.
    void setHeardHook(std::function<void()> hook) { heardHook_ = std::move(hook); }

    /// Makes the session a download that the gate may queue once its client
    /// has answered: while it is not in full flight, each datagram after
    /// the first is held for at most hold (sent at once when the peer
    /// repeats itself), with the held time kept out of the transfer's
    /// clock, so neither side's timer fires. The gate outlives the session.
    /// Worker thread, before start.
    void setGate(FlightGate* gate, std::chrono::milliseconds hold) {
        gate_ = gate;
        hold_ = hold;
    }
    /// Sends the first packet and starts listening. Worker thread.
    void start();
    /// Ends the transfer now (server stopping): the client gets error. Worker thread.
    void abort(const TftpError& error);

    /// The same client sent a new request (Transfer::supersede). Worker thread.
    void supersede();
    /// The client's endpoint. Any thread.
    const asio::ip::udp::endpoint& peer() const { return peer_; }

    /// The stream, handed over once the result is final. Worker thread.
    std::unique_ptr<TStream> takeStream();
    /// Worker thread, or any thread once transferEnded has been called.
    const TransferResult& result() const { return transfer_->result(); }
    /// Seconds since start. Any thread.
    double seconds() const;
    /// Whether the peer has sent anything from its TID yet: a request from
    /// a spoofed source never does. Worker thread.
    bool heardFromPeer() const { return heard_; }

private:
    std::chrono::steady_clock::time_point now() const override;
    void send(std::span<const std::uint8_t> datagram) override;
    void sendMany(std::span<const Datagram> datagrams) override;
    void armTimer(std::chrono::microseconds after) override;
    void cancelTimer() override;

    /// Sends what is left of the current batch; waits for room when the
    /// socket's buffer is full instead of dropping the rest of a window.
    void flush();
    /// A batch failed with a hard error: the transfer hears of it once its
    /// current event is over (flush runs inside the transfer's sendMany).
    void sendFailed(std::error_code error);
    void receive();
    /// rx_, and on Windows a spill area behind it that takes whatever a
    /// longer datagram brings (see Session.cpp).
    std::array<asio::mutable_buffer, 2> receiveBuffers();
    /// Polls for the peer's next datagram and handles what arrives, for a
    /// bounded time and count; then leaves the wait to the reactor.
    void spin();
    void onReceive(const asio::error_code& ec, std::size_t size);
    /// Handles one receive's outcome (a datagram, or a receive error).
    void deliver(const asio::error_code& ec, std::size_t size);
    /// The gate let this transfer into full flight. Worker thread.
    void promote();
    /// Holds what the transfer just sent while it is queued; false when it
    /// must go out now.
    bool holdSend();
    /// Sends what was held and resumes the transfer's clock and timer.
    void release();
    /// Takes a place in the gate's full flight, or a place in its queue.
    void enterGate();
    /// Leaves the gate, once.
    void leaveGate();
    /// Tells waitChoice_ that a counted wait ended.
    void countWait();
    /// Does what placeChoice_ says after a wait, or at the end.
    void place(PlaceChoice::Step step);
    void waitTimer();
    void onTimer(const asio::error_code& ec, std::uint64_t generation);
    /// Looks at the transfer's phase after each event.
    void settle();
    void close();

    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer holdTimer_;  ///< ends a hold of a queued transfer's datagram (FlightGate)
    asio::ip::udp::endpoint peer_;
    asio::ip::udp::endpoint from_;
    std::unique_ptr<TStream> stream_;
    FileMapping mapping_;  ///< a download's file, for the kernel to send from; unmapped at close
    std::unique_ptr<Transfer> transfer_;
    SessionHost& host_;
    std::vector<std::uint8_t> rx_;
    std::vector<std::uint8_t> tidError_;
    std::vector<Datagram> pending_;  ///< views of the sender's window slots
    std::size_t pendingPos_ = 0;
    bool waitingWritable_ = false;
    bool sendFailurePosted_ = false;  ///< a failure is on its way to the transfer
    // The timer is re-armed on every block; moving the real expiry each time
    // costs more than letting it fire and re-waiting for the later deadline.
    bool armed_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    bool waiting_ = false;
    std::chrono::steady_clock::time_point waitingUntil_{};
    std::uint64_t generation_ = 0;
    std::chrono::microseconds spin_{0};
    FlightGate* gate_ = nullptr;
    std::chrono::milliseconds hold_{0};
    bool inGate_ = false;     ///< entered the gate and not left it yet
    bool inFlight_ = true;    ///< not queued by the gate
    bool sentFirst_ = false;  ///< the first datagram (never held) went out
    bool holding_ = false;
    std::vector<std::uint8_t> held_;  ///< a held single datagram (send); a held batch stays in pending_
    bool heldBatch_ = false;
    std::chrono::steady_clock::time_point holdStart_{};
    std::chrono::steady_clock::duration heldTotal_{};  ///< kept out of the transfer's clock
    WaitChoice waitChoice_;
    /// The wait for the peer's next datagram counts for waitChoice_ (the
    /// session may poll); pollMissed_: its poll ran out first.
    bool countingWait_ = false;
    bool pollMissed_ = false;
    WaitChoice::Mode lastMode_ = WaitChoice::Mode::Poll;
    /// The peer is on this machine (loopback): the thread may follow it.
    const bool peerLocal_;
    PlaceChoice placeChoice_;
    /// This thread's pre-emptions when the current run of polled waits began.
    std::optional<std::int64_t> preemptionsAtCheck_;
    bool reported_ = false;
    bool finalAckReported_ = false;
    bool closed_ = false;
    bool heard_ = false;
    std::function<void()> heardHook_;
    const std::chrono::steady_clock::time_point started_;
    const std::chrono::milliseconds progressInterval_;
    std::chrono::steady_clock::time_point nextProgress_;
};

}  // namespace tftp
