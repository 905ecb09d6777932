#pragma once
// The sending side of a transfer (the server's answer to an RRQ): RFC 1350
// lock-step, or RFC 7440 windows. It holds twice the blocks that may be in
// flight (those in flight and the next, read while the client answers; or
// 16 KiB read ahead when windows are smaller) and nothing more, and never
// has more blocks unacknowledged than the OACK granted: the window is a
// contract (RFC 7440). Why its loss recovery does what it does (the timeout
// from the measured round trip, a gap answered at most once a round unless
// the receiver reports a new one, the timer's resend, the floor raised for
// late receivers, no answer to a repeated ACK in lock-step, RFC 1123
// §4.2.3.1), with the peers each rule was met for, is told in
// tftp/README.md, "Loss recovery".
#include "tftp/Netascii.h"
#include "tftp/Transfer.h"

namespace tftp {

class Sender final : public Transfer {
public:
    /// negotiation.accepted: the options to acknowledge, empty for none (then block 1 goes
    /// out at once). mapped: the file's bytes to serve, mapped for the
    /// kernel to send from (the stream is then never read, and the bytes
    /// never touched here); empty to read the stream into the ring.
    /// Called on the transfer's thread, as are all members.
    Sender(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing,
           MappedBytes mapped = {});

    /// The memory a sender for params holds (its ring), for a file of
    /// `left` bytes still to send (-1: unknown); mapped: sent from a
    /// mapping, a ring of headers and no payloads. The admission grants a
    /// transfer this much, so a smaller window in the negotiation is how a
    /// transfer is made to fit. Any thread.
    static std::uint64_t MostHeld(const TransferParams& params, Mode mode, std::int64_t left, bool mapped = false);

    void start() override;
    void onDatagram(std::span<const std::uint8_t> datagram) override;
    void onTimer() override;
    /// A payload the kernel could not read from the mapping (EFAULT: the
    /// file shrank under it; EIO: the storage failed) ends the transfer as
    /// a failed read; any other failure is a lost packet.
    void onSendFailed(std::error_code error) override;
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
    /// after it arrived: at once before a round trip is measured, else half
    /// a round trip; within a round that already went back, a whole
    /// retransmission timeout.
    bool gapAtBase() const;
    /// true when an ACK that acknowledged new blocks but left base_
    /// unacknowledged came inside a round that a go-back on the receiver's
    /// report opened: the go-back's copy of base_ was lost too.
    bool gapAgainInReportedRound() const;
    /// A window of 1: RFC 1350 lock-step.
    bool lockStep() const { return window_ < 2; }
    /// A gap: sends again from base_, the window's worth.
    void goBack();
    /// A resend went from base_: until an ACK passes recover_, a round.
    void newRound();
    /// The timer fired with blocks unacknowledged: all in flight goes again.
    void resendOnTimeout();
    /// The block the timer resent last was ACKed twice, the second time
    /// soon after the first: the first send had arrived, and the
    /// timeout was too short for this client. The floor doubles, and
    /// covers how long that first send's answer took and Timing::kLateAnswer,
    /// up to the first timeout.
    void slowerPeer();
    /// A block sent once was ACKed: after kTimelyToDecay (in a window
    /// kTimelyToDecayInAWindow) such answers in a
    /// row within half the raised floor, the floor halves towards the
    /// configured one.
    void answeredInTime(std::chrono::steady_clock::duration rtt);
    /// Sizes the ring for the first fill.
    void allocateRing();
    /// The ring's size in slots (see allocateRing).
    static std::size_t RingSlots(const TransferParams& params, Mode mode, std::int64_t left);
    /// Ends as Unacknowledged: every block went out, the last ACK did not come.
    void endUnacknowledged(const char* why);
    /// Reads blocks into the ring unless `want` blocks are already held,
    /// then as far as the ring or the file goes. false when reading failed
    /// (the transfer is then finished).
    bool fill(std::uint64_t want, bool ahead = false);
    /// fill from the mapping: each slot gets its header and its length, no
    /// bytes are read.
    void fillMapped();
    /// Records block seq, n bytes long, as held: its header and length; a
    /// block shorter than the block size is the last.
    void holdBlock(std::uint64_t seq, std::size_t n);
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
    /// Where block seq's payload lies for the send: in the ring, or in the mapping.
    const std::uint8_t* body(std::uint64_t seq) {
        return mapped_ ? mapped_.data + (seq - 1) * params_.blockSize : payload(seq);
    }
    std::uint8_t* header(std::uint64_t seq) { return headers_.data() + slotOf(seq) * kDataHeader; }
    /// Up to n bytes from the stream (octet) or through the encoder
    /// (netascii); fewer only at the end.
    std::size_t readPayload(std::uint8_t* dst, std::size_t n);

    bool awaitingOackAck_ = false;
    /// Bytes a small window reads ahead in one call (16 KiB: a few dozen
    /// small blocks, little memory even for a thousand transfers).
    static constexpr std::size_t kReadAhead = 16 * 1024;
    /// Timely answers in a row that bring a raised floor down by half: a
    /// busy client is late now and then, so the floor comes down slowly (a
    /// late answer costs one datagram more, once per this many blocks).
    /// In lock-step no slower: iPXE under QEMU's emulation often sees a
    /// block only at its next 55 ms timer tick unless another datagram
    /// arrives, and a resend after a floor that came down is that datagram
    /// (32-machine boot storms with 1,024 in lock-step: about 40 % fewer
    /// blocks sent twice, and the BIOS machines' reads 1.7 times as long).
    static constexpr unsigned kTimelyToDecay = 128;
    /// The same in a window, where a late answer costs a window of blocks
    /// and OVMF answers every copy it had: eight times as slowly.
    static constexpr unsigned kTimelyToDecayInAWindow = 1024;
    std::uint64_t window_;                    ///< the granted windowsize: never more in flight
    std::chrono::microseconds baseFloor_;     ///< the floor the timing came with
    unsigned timely_ = 0;                     ///< answers in time since the floor last moved
    std::size_t slots_ = 1;                   ///< ring slots: two windows or kReadAhead, fewer for a small file
    MappedBytes mapped_;                      ///< the file to send from, never read here; empty: the ring holds payloads
    std::vector<std::uint8_t> payloads_;      ///< slots_ × block, contiguous: one read fills many (empty when mapped)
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
    bool roundAnswered_ = false;              ///< an ACK came since that go-back
    bool roundOnReport_ = false;              ///< that go-back answered the receiver's report of a gap (not the timer)
    std::uint64_t roundEndAck_ = 0;           ///< the ACK that passed recover_ last
    std::chrono::steady_clock::time_point roundEndQuietUntil_{};  ///< its repeats before this are the round's echoes
    std::chrono::steady_clock::duration roundAnswer_{};  ///< how long after the go-back it came
    std::uint64_t timerResent_ = 0;           ///< the last block the timer resent, until it is ACKed
    std::uint64_t echoDue_ = 0;               ///< that block, ACKed once; a second ACK of it in time shows the resend was not needed
    std::chrono::steady_clock::time_point timerResentAt_{};
    std::chrono::steady_clock::time_point timerFirstSentAt_{};  ///< when timerResent_ first went
    std::chrono::steady_clock::duration echoLatency_{};  ///< how long echoDue_'s first ACK took from its first send
    std::uint64_t timerCopies_ = 0;           ///< blocks sent again since timerResent_ first went again
    std::uint64_t echoAcks_ = 0;              ///< ACKs of echoDue_ so far
    std::uint64_t echoNeed_ = 0;              ///< ACKs of echoDue_ that show its first copy had arrived
    std::chrono::steady_clock::time_point echoBy_{};  ///< a second ACK of echoDue_ after this answers no resend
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
