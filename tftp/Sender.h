#pragma once
// The sending side of a transfer (the server's answer to an RRQ): RFC 1350
// lock-step, or RFC 7440 windows. It holds twice the blocks that may be in
// flight (those in flight and the next, read while the client answers; or
// 16 KiB read ahead when windows are smaller) and nothing more.
//
// What may be in flight (RFC 7440 §4 asks a windowed sender for congestion
// control). The OACK carries the window lowered to fit a default receive
// buffer: that is the receiver's ACK rhythm, and the least the sender keeps
// in flight (a receiver ACKs only a whole window, so fewer stalls it until
// its timeout). While no loss is seen the in-flight limit grows beyond it,
// by pipelining, towards the windowsize the client asked for (never above,
// and at most 512 KiB of blocks): slow start doubles it each round trip up to
// a threshold, then it grows a block a round trip. A gap halves it (the
// threshold becomes that half), a timeout drops it back to the
// acknowledged window, and either keeps it below the limit it came at from
// then on, so a receiver whose buffer holds a few blocks settles there
// instead of losing one every few round trips. A receiver that drains its
// socket slowly (atftp writing to a pipe) gains from the blocks queued for
// it; on loopback, one that keeps up with the acknowledged window
// (fast_client) gained nothing from more in flight, and 16 or 64 blocks of
// 65464 made it slower: hence the 512 KiB. The ring of blocks grows with
// the limit, to two of it and two probes at most. A client that asked for
// what it got sees the fixed window.
//
// Loss recovery. The retransmission timeout follows the measured round trip
// (Transfer's RttEstimator; samples only from blocks sent once). A window
// slides: every ACK that acknowledges new blocks lets blocks up to ACK +
// limit go out, so a receiver that ACKs every windowsize blocks always has
// its next windowful coming. An ACK of fewer than windowsize new blocks
// that leaves blocks in flight, or one that repeats the last, is the
// receiver pointing at a gap (RFC 7440 §4): the sender goes back to the
// block after it at once, when that block was sent at least half a round
// trip ago (else the ACK predates it) and at most once a round: until an
// ACK passes everything sent up to the resend, further short or repeated
// ACKs only slide the window, so a receiver that ACKs every duplicate block
// (U-Boot) cannot set off a cycle of overlapping resends, and the timer
// recovers a resend that was lost again. When the timer fires, the oldest
// window goes again and a window of new blocks follows it (the last block
// at the end of the file): a receiver that lost only the window-ending ACK
// had the resent blocks and drops them, most without a word, and ACKs
// only after a window of new ones; one that lacks a block sees the new
// ones out of order and points at its gap. A second timeout in a row
// resends all that is in flight. Lock-step never answers a repeated ACK
// (RFC 1123 §4.2.3.1, the sorcerer's apprentice) and never sends ahead.
#include "tftp/Netascii.h"
#include "tftp/Transfer.h"

namespace tftp {

class Sender final : public Transfer {
public:
    /// negotiation.accepted: the options to acknowledge, empty for none (then block 1 goes
    /// out at once). Called on the transfer's thread, as are all members.
    Sender(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing);

    void start() override;
    void onDatagram(std::span<const std::uint8_t> datagram) override;
    void onTimer() override;
    bool supersede() override;
    bool awaitingFinalAck() const override;

private:
    void onAck(std::uint16_t block);
    /// Fills the ring, sends from `from` (base_ to go back, sentEnd_ to
    /// slide) up to base_ + windowsize, arms the timer and reads the next
    /// window ahead; a failed read finishes the transfer instead.
    void sendFrom(std::uint64_t from);
    /// true when an ACK that leaves base_ unacknowledged shows it lost: a
    /// window, and base_ sent long enough ago for the ACK to have been sent
    /// after it arrived: half a round trip, or within a round that already
    /// went back, a whole retransmission timeout.
    bool gapAtBase() const;
    /// A window of 1: RFC 1350 lock-step, which never pipelines or probes.
    bool lockStep() const { return ackEvery_ < 2; }
    /// A gap: shrinks the in-flight limit and sends again from base_.
    void goBack();
    /// The timer fired with blocks unacknowledged: the limit drops to the
    /// receiver's window, the oldest window goes again, and after it a
    /// window of new blocks (or the last block) as a probe.
    void resendOnTimeout();
    /// Lock-step: the block the timer resent was ACKed twice, so the first
    /// send had arrived and the timeout was too short for this client: the
    /// timeout's floor doubles, up to the first timeout.
    void slowerPeer();
    /// An ACK of `advance` new blocks outside a recovery round: slow start
    /// below threshold_, then one block more per round trip, up to maxWindow_.
    void grow(std::uint64_t advance);
    /// A loss (timedOut: the timer found it): maxWindow_ drops below the
    /// limit, threshold_ becomes half the limit, the limit that (or ackEvery_
    /// after a timeout), never below ackEvery_.
    void shrink(bool timedOut);
    /// Sizes the ring for the first fill.
    void allocateRing();
    /// Makes the ring hold two in-flight limits and atLeast blocks (up to
    /// slotCap_), keeping the blocks held; nothing when it already does;
    /// without memory for it the limit stays smaller.
    void growRing(std::uint64_t atLeast);
    /// Ends as Unacknowledged: every block went out, the last ACK did not come.
    void endUnacknowledged(const char* why);
    /// Reads blocks into the ring unless `want` blocks are already held,
    /// then as far as the ring or the file goes. false when reading failed
    /// (the transfer is then finished).
    bool fill(std::uint64_t want, bool ahead = false);
    /// After a send: reads the next window while the client works on this
    /// one, so its ACK is answered with sends only. A read failure here is
    /// kept until the blocks are needed, so the client still gets the
    /// blocks read before it.
    void readAhead();
    /// Sends the held blocks [from, to), stamping when each went out.
    void sendRange(std::uint64_t from, std::uint64_t to);
    /// Block 1 takes slot 0, so a window that starts at a multiple of the
    /// ring's size reads in one piece.
    std::size_t slotOf(std::uint64_t seq) const { return static_cast<std::size_t>((seq - 1) % slots_); }
    std::uint8_t* payload(std::uint64_t seq) { return payloads_.data() + slotOf(seq) * params_.blockSize; }
    std::uint8_t* header(std::uint64_t seq) { return headers_.data() + slotOf(seq) * kDataHeader; }
    /// Up to n bytes from the stream (octet) or through the encoder
    /// (netascii); fewer only at the end.
    std::size_t readPayload(std::uint8_t* dst, std::size_t n);

    bool awaitingOackAck_ = false;
    /// Bytes a small window reads ahead in one call (16 KiB: a few dozen
    /// small blocks, little memory even for a thousand transfers).
    static constexpr std::size_t kReadAhead = 16 * 1024;
    /// The in-flight limit's ceiling in bytes (8 blocks of 65464: on loopback
    /// 16 or more made a fast client slower), and in blocks (so a probe on
    /// top still keeps block numbers in flight unique).
    static constexpr std::uint64_t kMaxWindowBytes = 512 * 1024;
    static constexpr std::uint64_t kMaxWindow = 16384;
    std::uint64_t ackEvery_;                  ///< the acknowledged windowsize: the receiver ACKs every so many blocks
    std::uint64_t maxWindow_ = 1;             ///< the asked windowsize within kMaxWindowBytes, lowered below each loss
    std::uint64_t limit_ = 1;                 ///< blocks that may be in flight: ackEvery_..maxWindow_
    std::uint64_t threshold_ = 1;             ///< slow start below it
    std::uint64_t grown_ = 0;                 ///< blocks acknowledged towards the next block of congestion avoidance
    std::size_t slotCap_ = 1;                 ///< the ring's largest size: two maxWindow_ and two probes, fewer for a small file
    std::size_t slots_ = 1;                   ///< ring slots: two windows or kReadAhead, fewer for a small file
    std::vector<std::uint8_t> payloads_;      ///< slots_ × block, contiguous: one read fills many
    std::vector<std::uint8_t> headers_;       ///< slots_ × DATA header
    std::vector<std::uint32_t> lengths_;      ///< payload length per slot
    std::vector<std::chrono::steady_clock::time_point> sentAt_;  ///< last send per slot
    std::vector<std::uint8_t> resent_;        ///< per slot: sent more than once (no round-trip sample)
    std::vector<Datagram> batch_;
    std::uint64_t base_ = 1;                  ///< oldest unacknowledged block (64-bit: no wrap)
    std::uint64_t held_ = 0;                  ///< blocks read into the ring from base_ on
    std::uint64_t sentEnd_ = 1;               ///< one past the last block sent: base_..sentEnd_-1 are in flight
    std::uint64_t maxSent_ = 1;               ///< one past the highest block ever sent: below it a send is a resend
    std::uint64_t recover_ = 0;               ///< sentEnd_ at the last go-back: no other until base_ reaches it
    std::uint64_t timerResent_ = 0;           ///< lock-step: the block the timer last resent, until it is ACKed
    std::uint64_t echoDue_ = 0;               ///< lock-step: that block, ACKed once; a second ACK of it shows the resend was not needed
    std::chrono::steady_clock::time_point oackSentAt_{};
    bool oackResent_ = false;
    bool superseded_ = false;                 ///< the client sent its next request after our last block
    bool readAll_ = false;                    ///< the short (last) block is in the window
    std::uint64_t lastSeq_ = 0;
    NetasciiEncoder encoder_;
    std::vector<std::uint8_t> raw_;           ///< netascii: local bytes not yet encoded
    std::size_t rawPos_ = 0;
    bool rawEof_ = false;
    bool readFailed_ = false;                 ///< a read ahead failed: the next fill reports it
    StreamFailure failed_{};
};

}  // namespace tftp
