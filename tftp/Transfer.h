#pragma once
// The seam between a transfer's protocol logic and the network. A transfer
// is a state machine fed four kinds of event (start, a datagram from its
// peer arrived, its timer fired, a send failed) that answers through
// TransferPort. No
// sockets or clocks here, so a whole transfer can run against a fake port in
// a unit test; the Asio adapter (Session) is the only real port.
#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tftp/Errors.h"
#include "tftp/Options.h"
#include "tftp/Packet.h"

class TStream;

namespace tftp {

/// One datagram in two parts: the header and the payload, which lie apart so
/// that a window's payloads can be read from the stream in one call.
struct Datagram {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
    std::size_t size() const { return head.size() + body.size(); }
};

/// A download's file mapped for the kernel to send from (FileMapping): the
/// transfer puts views of it in its datagrams and never reads a byte of it
/// itself, so a file that shrinks under the mapping fails a send (EFAULT)
/// instead of killing the process (SIGBUS). Empty: the stream is read.
struct MappedBytes {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    explicit operator bool() const { return data != nullptr; }
};

/// What a transfer sends and waits through. Called on the transfer's thread.
class TransferPort {
public:
    virtual ~TransferPort() = default;
    /// Sends one datagram to the peer. Failure to send counts as a lost
    /// packet: the timer recovers it.
    virtual void send(std::span<const std::uint8_t> datagram) = 0;
    /// Sends several datagrams back to back (a window); the adapter may
    /// batch them into one system call. The views stay valid until the
    /// transfer's next event. A hard error drops the rest and comes back
    /// later as Transfer::onSendFailed, never from inside this call.
    virtual void sendMany(std::span<const Datagram> datagrams) = 0;
    /// (Re)arms the single retransmission timer; the transfer's onTimer runs
    /// when it expires unless it is armed again or cancelled first. In
    /// microseconds: a loopback or LAN round trip is tens of them, and a
    /// timeout in whole milliseconds would make every loss wait several
    /// round trips too long. A coarse platform timer fires late, never
    /// early.
    virtual void armTimer(std::chrono::microseconds after) = 0;
    virtual void cancelTimer() = 0;
    /// The clock round trips are measured by; a fake port moves its own.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

/// Retransmission timing (RFC 1123 §4.2.3.2: exponential backoff, bounded).
/// A download measures its round trip and retransmits after RFC 6298's
/// timeout, between floor and initial; only waits of initial or longer
/// count against maxRetries, so a fast first resend does not shorten how
/// long a slow client is waited for.
struct Timing {
    /// The floor's default: a receiver's answer on a loaded machine is late
    /// by a scheduling delay now and then; a receiver late more often than
    /// that raises the floor itself (Sender::slowerPeer).
    static constexpr std::chrono::microseconds kDefaultFloor{1000};
    /// How late a receiver that answers late is taken to be at least: its
    /// host's delays (a CPU to wait for, a firmware's timer tick) are
    /// milliseconds, however fast its path.
    static constexpr std::chrono::microseconds kLateAnswer{4500};
    std::chrono::milliseconds initial{1000};  ///< first timeout, unless the client set one; the measured timeout's ceiling
    std::chrono::milliseconds ceiling{8000};  ///< backoff stops doubling here (or at initial, if larger)
    unsigned maxRetries = 5;                  ///< retransmissions of initial or longer before giving up
    std::chrono::milliseconds dally{2000};    ///< an upload's socket stays to re-ACK a repeated last block
    std::chrono::microseconds floor{kDefaultFloor};  ///< the measured timeout never goes below this (scheduling jitter)
    std::chrono::milliseconds maxWait{60000}; ///< longest wait for the peer's next answer, retries included, whatever its timeout option
};

/// Round-trip estimate in the style of RFC 6298 §2: a smoothed round trip
/// and its mean deviation, fed only with samples of blocks sent once
/// (Karn's rule: the ACK of a resent block may answer either send). Beside
/// it, the slow answers that recur among the recent samples: a receiver
/// whose answers are either fast or a timer tick late (OVMF polls its NIC
/// on a tick) or that stalls for a while now and then (a virtual machine
/// waiting for a CPU) has an estimate that starts over at each fast answer,
/// and a timeout below its slow ones. Plain value; the transfer's thread.
class RttEstimator {
public:
    /// Folds in one measured round trip; one far below the estimate starts
    /// it over (the recent slow answers stay). mayBeSlow: false for a
    /// sample that may be no answer to the send it is timed from, which
    /// then counts as fast among the recent ones.
    void sample(std::chrono::steady_clock::duration rtt, bool mayBeSlow = true);
    /// true once a round trip has been measured.
    bool measured() const { return measured_; }
    /// The smoothed round trip (0 before the first sample).
    std::chrono::microseconds smoothed() const { return std::chrono::microseconds(srtt_); }
    /// The second slowest of the last kRecent to 2·kRecent samples: a slow
    /// answer seen twice, not one of a kind (a receiver's own repeat of an
    /// ACK after its timeout, which Karn's rule cannot see). 0 before two
    /// samples.
    std::chrono::microseconds recentSlow() const;
    /// RTO = SRTT + max(G, 4·RTTVAR), or the recent slow answer plus
    /// max(G, a quarter of it) when that is longer, held within [floor,
    /// ceiling].
    std::chrono::microseconds timeout(std::chrono::microseconds floor, std::chrono::microseconds ceiling) const;
    /// G of RFC 6298: the timer's granularity. The port's timer is armed in
    /// microseconds and fires within tens of them of its deadline on Linux
    /// (a coarser one fires late); the jitter of a loaded machine is the
    /// floor's to cover.
    static constexpr std::chrono::microseconds kGranularity{100};

    /// Samples a bucket of recent answers holds (two buckets are kept).
    static constexpr unsigned kRecent = 16;

private:
    /// The two slowest samples of a bucket, µs.
    struct Slowest {
        std::int64_t first = 0, second = 0;
        void add(std::int64_t us);
    };
    bool measured_ = false;
    std::int64_t srtt_ = 0;    ///< µs
    std::int64_t rttvar_ = 0;  ///< µs
    Slowest current_;          ///< this bucket's samples so far
    Slowest previous_;         ///< the bucket before it
    unsigned inCurrent_ = 0;   ///< samples in current_
};

/// How a transfer ended.
enum class Outcome {
    Running,    ///< not ended yet
    Completed,  ///< every byte delivered and acknowledged (or committed)
    Probe,      ///< the client read tsize from the OACK and ended with ERROR 8, as UEFI does
    TimedOut,   ///< the peer went silent for every retry
    Unacknowledged, ///< a download sent every block, but the last block's ACK never came (the client moved on)
    PeerError,  ///< the peer sent ERROR
    LocalError, ///< our side failed (stream error, illegal packet); the peer was told
    Aborted,    ///< the server stopped; the peer was told
};

/// The result value of a transfer: one function turns it into the
/// operator's text, the ERROR sent is already in it.
struct TransferResult {
    Outcome outcome = Outcome::Running;
    TftpError sent{};            ///< the ERROR sent to the peer, when one was (code, text)
    bool errorSent = false;
    ErrorPacket received{};      ///< the peer's ERROR (PeerError, Probe)
    std::string detail;          ///< our side's reason in full (a stream's message)
    std::uint64_t bytes = 0;     ///< payload bytes acknowledged (RRQ) or received in order (WRQ); Unacknowledged: every byte sent
    std::uint64_t blocks = 0;    ///< DATA blocks acknowledged or received in order
    std::uint64_t retransmits = 0;
    bool ok() const { return outcome == Outcome::Completed || outcome == Outcome::Probe; }
};

/// The state machine's own phase, as the adapter needs it.
enum class Phase {
    Running,   ///< keep feeding events
    Lingering, ///< ended (result final), but keep the socket to answer repeats until the timer fires
    Ended,     ///< ended; close the socket
};

/// A transfer's protocol logic: Sender for RRQ, Receiver for WRQ.
class Transfer {
public:
    virtual ~Transfer() = default;
    /// Sends the first packet (OACK, first window or ACK 0).
    virtual void start() = 0;
    /// A datagram from the transfer's peer (foreign TIDs never get here).
    virtual void onDatagram(std::span<const std::uint8_t> datagram) = 0;
    /// The retransmission timer fired.
    virtual void onTimer() = 0;
    /// A batch from sendMany failed with error (not a full buffer) and its
    /// rest was dropped. By default a lost packet, which the timer recovers.
    virtual void onSendFailed(std::error_code error) { (void)error; }
    /// Ends a running transfer: the peer gets ERROR error, outcome Aborted.
    void abort(const TftpError& error);
    /// The same client has sent a new request. A download whose last block
    /// went out stops resending it and waits one more initial timeout for
    /// a late ACK; without one it ends as Unacknowledged (the client has
    /// moved on), with no ERROR. false when the transfer is not at that point.
    virtual bool supersede() { return false; }
    /// true while a download's last block is out and its ACK has not come
    /// (and no next request has come either).
    virtual bool awaitingFinalAck() const { return false; }

    Phase phase() const { return phase_; }
    const TransferResult& result() const { return result_; }

protected:
    Transfer(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing);

    /// What a stream's failure tells the peer, and the full reason.
    struct StreamFailure {
        TftpError error;
        std::string detail;
    };

    /// A sequence number as the 16-bit block number on the wire, which
    /// rolls over to 0 after 65535.
    static std::uint16_t WireBlock(std::uint64_t seq) { return static_cast<std::uint16_t>(seq & 0xFFFF); }
    /// What an exception from the stream means for the peer: a stream error
    /// maps its system error (context names what failed); out of memory,
    /// when noMemory names what the memory was for, asks the client to try
    /// again later; anything else is ERROR 0 with context.
    static StreamFailure FailureOf(const std::exception& e, const char* context, const char* noMemory = nullptr);

    /// The retransmission timeout before any backoff: the measured one,
    /// within [floor, initial], or initial before a measurement.
    std::chrono::microseconds measuredTimeout() const;
    /// Timeout for the next wait: measuredTimeout(), doubling with each
    /// retry up to the ceiling (the second wait in a row Timing::kLateAnswer
    /// at least), and never beyond maxWait since the peer was last heard.
    std::chrono::microseconds backoff() const;
    /// Folds a round trip into the estimate, unless it took half the first
    /// timeout or more: a client whose timeout equals ours (it asked for it
    /// with the timeout option) may have resent its answer just before our
    /// own resend was due, so the answer may be to nothing we sent once
    /// (Karn's rule cannot see a client's resend), and a sample of seconds
    /// would hold every later resend of the transfer to seconds. A path
    /// that slow is waited for with the first timeout either way.
    void sampleRoundTrip(std::chrono::steady_clock::duration rtt);
    /// Arms the timer for backoff() and remembers the wait.
    void armWait();
    /// The peer answered with progress: the retries and the wait start over.
    void heard();
    /// Sends the OACK (RFC 2347): the first answer, and its retransmission.
    void sendOack();
    /// The timer fired while waiting for the peer: true to retransmit (the
    /// retry is counted); false when the retries are spent and the transfer
    /// ended with ERROR 0 (waitedFor: what never came, "acknowledgement").
    bool retryOrTimeOut(const char* waitedFor);
    /// true when the wait that just expired was the last one allowed.
    bool retriesSpent() const;
    /// true when d is an ERROR from the peer, kept in the result; a
    /// malformed ERROR counts too (the peer has given up either way). The
    /// caller then finishes with the outcome it means.
    bool takePeerError(std::span<const std::uint8_t> d, const std::variant<Packet, DecodeError>& decoded);
    /// Ends with LocalError for a stream that failed, telling the peer.
    void failStream(const StreamFailure& failure);
    /// Ends with outcome; sends error first when it has a message.
    void finish(Outcome outcome, const TftpError* error = nullptr, std::string detail = {});
    void sendError(const TftpError& error);
    /// The peer's datagram is neither what we wait for nor an ERROR.
    void illegal(const std::string& what);

    TransferPort& port_;
    TStream& stream_;
    Mode mode_;
    TransferParams params_;
    Timing timing_;
    std::vector<Option> oack_;
    std::vector<std::uint8_t> scratch_;  ///< control packets (OACK, ACK, ERROR) are built here
    unsigned retries_ = 0;     ///< waits of initial or longer that expired since the peer was last heard
    unsigned backoffs_ = 0;    ///< every wait that expired since then
    unsigned tries_ = 1;       ///< sends of what is waited for
    std::chrono::microseconds lastWait_{0};
    std::chrono::steady_clock::time_point heardAt_;
    RttEstimator rtt_;
    Phase phase_ = Phase::Running;
    TransferResult result_;
};

}  // namespace tftp
