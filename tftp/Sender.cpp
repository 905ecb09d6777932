#include "tftp/Sender.h"

#include <algorithm>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp {

Sender::Sender(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing,
               MappedBytes mapped)
    : Transfer(port, stream, mode, negotiation, timing),
      window_(params_.windowSize),
      baseFloor_(timing_.floor),
      mapped_(mode == Mode::Octet ? mapped : MappedBytes{}) {}

void Sender::start() {
    if (!oack_.empty()) {
        // RFC 2347: after an OACK the client answers with ACK 0 before data.
        awaitingOackAck_ = true;
        sendOack();
        oackSentAt_ = port_.now();
        armWait();
        return;
    }
    sendFrom(base_);
}

std::size_t Sender::readPayload(std::uint8_t* dst, std::size_t n) {
    std::size_t got = 0;
    if (mode_ != Mode::Netascii) {
        // A stream may return short counts before its end; only 0 means end.
        while (got < n) {
            const auto r = stream_.Read(dst + got, static_cast<std::int64_t>(n - got));
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }
    while (got < n) {
        if (rawPos_ == raw_.size() && !rawEof_) {
            raw_.resize(std::max<std::size_t>(n, 4096));
            std::size_t r = 0;
            while (r < raw_.size()) {
                const auto k = stream_.Read(raw_.data() + r, static_cast<std::int64_t>(raw_.size() - r));
                if (k <= 0) { rawEof_ = true; break; }
                r += static_cast<std::size_t>(k);
            }
            raw_.resize(r);
            rawPos_ = 0;
        }
        const auto step = encoder_.encode(std::span(raw_).subspan(rawPos_), {dst + got, n - got});
        rawPos_ += step.consumed;
        got += step.produced;
        if (step.produced == 0 && rawPos_ == raw_.size() && rawEof_ && !encoder_.pending()) break;
    }
    return got;
}

void Sender::sendFrom(std::uint64_t from) {
    if (!fill(window_)) return;
    sendRange(from, base_ + std::min(held_, window_));
    armWait();
    readAhead();
}

void Sender::goBack() {
    sentEnd_ = base_;
    sendFrom(base_);
    if (timerResent_ != 0) timerCopies_ += sentEnd_ - base_;
    newRound();
    roundOnReport_ = true;
}

void Sender::newRound() {
    recover_ = sentEnd_;
    roundAnswered_ = false;
}

void Sender::readAhead() {
    if (phase_ != Phase::Running || readFailed_) return;
    // Once the next window is no longer held, as far as the ring goes: a
    // few reads of many blocks rather than one a block.
    fill(std::min<std::uint64_t>(slots_, sentEnd_ - base_ + window_), true);
}

std::size_t Sender::RingSlots(const TransferParams& params, Mode mode, std::int64_t left) {
    const std::size_t minimum = std::max<std::size_t>(1, kReadAhead / params.blockSize);
    auto slots = std::max(static_cast<std::size_t>(2 * params.windowSize), minimum);
    if (left >= 0 && mode == Mode::Octet)
        slots = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(slots), left / params.blockSize + 1));
    return slots;
}

std::uint64_t Sender::MostHeld(const TransferParams& params, Mode mode, std::int64_t left, bool mapped) {
    // Per slot: the payload (none when it lies in the file's mapping, which
    // is the page cache's), its header, its length, when it went out,
    // whether it was resent, and its place in a batch of sends.
    const std::size_t payload = mapped && mode == Mode::Octet ? 0 : params.blockSize;
    const std::size_t perSlot = payload + kDataHeader + sizeof(std::uint32_t) +
                                sizeof(std::chrono::steady_clock::time_point) + 1 + sizeof(Datagram);
    return static_cast<std::uint64_t>(RingSlots(params, mode, left)) * perSlot;
}

void Sender::allocateRing() {
    // A file of known size never needs more slots than it has blocks, so a
    // small file asked for with a big window costs little memory. The ring
    // holds two windows (the one in flight and the next, read while the
    // client answers), or for small windows enough blocks for one read of
    // kReadAhead bytes: lock-step then reads once every few blocks instead
    // of once a block.
    if (mapped_) {
        slots_ = RingSlots(params_, mode_, static_cast<std::int64_t>(mapped_.size));
    } else {
        const auto size = stream_.Size();
        slots_ = RingSlots(params_, mode_, size >= 0 ? std::max<std::int64_t>(0, size - stream_.Position()) : -1);
        payloads_.resize(slots_ * params_.blockSize);
    }
    headers_.resize(slots_ * kDataHeader);
    lengths_.resize(slots_);
    sentAt_.resize(slots_);
    resent_.resize(slots_);
}

bool Sender::fill(std::uint64_t want, bool ahead) {
    // Refill only once the read-ahead no longer covers what is wanted, and
    // then as far as the ring allows.
    if (held_ >= want) return true;
    if (readFailed_) {
        failStream(failed_);
        return false;
    }
    try {
        if (headers_.empty()) allocateRing();
        if (mapped_) {
            fillMapped();
            return true;
        }
        const std::size_t blk = params_.blockSize;
        while (!readAll_ && held_ < slots_) {
            // The free slots from the next one up to the end of the ring lie
            // back to back: octet data for all of them comes in one read.
            const std::uint64_t first = base_ + held_;
            const std::size_t index = slotOf(first);
            const std::size_t freeSlots = slots_ - static_cast<std::size_t>(held_);  // held_ < slots_
            const std::size_t count = mode_ == Mode::Netascii ? 1 : std::min(freeSlots, slots_ - index);
            const std::size_t got = readPayload(payload(first), count * blk);
            const std::size_t blocks = std::min(count, got / blk + 1);  // a short tail is a block too
            for (std::size_t k = 0; k < blocks; ++k) {
                holdBlock(first + k, std::min(blk, got - k * blk));
            }
        }
    } catch (const std::exception& e) {
        auto failure = FailureOf(e, "Read failed", "no memory for the transfer's window");
        if (ahead) {
            readFailed_ = true;
            failed_ = std::move(failure);
            return true;
        }
        failStream(failure);
        return false;
    }
    return true;
}

void Sender::fillMapped() {
    const std::uint64_t blk = params_.blockSize;
    while (!readAll_ && held_ < slots_) {
        const std::uint64_t seq = base_ + held_;
        // The size the mapping was made with, which tsize announced: a file
        // that shrinks since fails the send of a block past its new end.
        const std::uint64_t offset = (seq - 1) * blk;
        holdBlock(seq, static_cast<std::size_t>(std::min(blk, mapped_.size - offset)));
    }
}

void Sender::holdBlock(std::uint64_t seq, std::size_t n) {
    // Block numbers are 16 bits and roll over to 0 after 65535.
    EncodeDataHeader(header(seq), WireBlock(seq));
    lengths_[slotOf(seq)] = static_cast<std::uint32_t>(n);
    ++held_;
    if (n < params_.blockSize) {
        readAll_ = true;
        lastSeq_ = seq;
    }
}

void Sender::onSendFailed(std::error_code error) {
    if (phase_ != Phase::Running || !mapped_) return;
    if (error != std::errc::bad_address && error != std::errc::io_error) return;
    // What a failed read of the stream tells the client, so the copy path
    // and this one end alike; the status line says what the kernel found.
    failStream({FromSystemError(std::make_error_code(std::errc::io_error), "Read failed"),
                "the file could not be read while it was sent (it shrank below the " +
                    std::to_string(mapped_.size) + " bytes it had, or its storage failed: " + error.message() + ")"});
}

void Sender::sendRange(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    batch_.clear();
    const auto now = port_.now();
    for (std::uint64_t s = from; s < to; ++s) {
        batch_.push_back({{header(s), kDataHeader}, {body(s), lengths_[slotOf(s)]}});
        sentAt_[slotOf(s)] = now;
        resent_[slotOf(s)] = s < maxSent_ ? 1 : 0;
    }
    if (from < maxSent_) result_.retransmits += std::min(to, maxSent_) - from;
    maxSent_ = std::max(maxSent_, to);
    sentEnd_ = std::max(sentEnd_, to);
    port_.sendMany(batch_);
}

bool Sender::gapAtBase() const {
    if (lockStep() || base_ >= sentEnd_) return false;
    const auto since = port_.now() - sentAt_[slotOf(base_)];
    // Before a round trip is measured the gap is answered at once: waiting
    // for the first timeout (the client's, up to seconds) would make every
    // loss cost it until a sample comes, and with loss in every early round
    // none may come.
    if (base_ >= recover_) return !rtt_.measured() || since >= rtt_.smoothed() / 2;
    // Inside a round that already went back: the ACKs of its duplicates
    // come about a round trip after the resend, close behind the round's
    // first answer, and are no news. One that comes a whole retransmission
    // timeout later, or twice as late as that first answer, is the receiver
    // still asking after its own timeout (the resend was lost too): go back
    // again. The round's first answer times the path even when the
    // estimate is off or missing (every sample lost to Karn's rule, or
    // inflated by a client's repeat).
    const auto path = rtt_.measured() ? std::max<std::chrono::steady_clock::duration>(roundAnswer_, rtt_.smoothed())
                                      : roundAnswer_;
    if (roundAnswered_ && since >= 2 * path + std::chrono::milliseconds(1)) return true;
    return since >= measuredTimeout();
}

bool Sender::gapAgainInReportedRound() const {
    // The round began with a go-back on the receiver's report of a gap, so
    // the receiver's in-order point was the block before it; this ACK moved
    // that point, so it answers the go-back's copies, which left in order
    // after every first copy: the block after it is missing from them too.
    // Sliding instead would send new blocks that such a receiver drops past
    // the gap, and the gap would wait for the retransmission timeout. A
    // round the timer opened says nothing of what the receiver held then:
    // a late ACK of the first copies may cross the resend.
    return !lockStep() && roundOnReport_ && base_ < recover_ && base_ < sentEnd_;
}

void Sender::endUnacknowledged(const char* why) {
    std::uint64_t bytes = result_.bytes;
    for (std::uint64_t s = base_; s <= lastSeq_; ++s) bytes += lengths_[slotOf(s)];
    result_.bytes = bytes;
    // No ERROR: the client is gone or busy with its next request, perhaps
    // from the same port.
    finish(Outcome::Unacknowledged, nullptr, why);
}

bool Sender::awaitingFinalAck() const {
    return phase_ == Phase::Running && !awaitingOackAck_ && readAll_ && sentEnd_ > lastSeq_ && !superseded_;
}

bool Sender::supersede() {
    if (phase_ != Phase::Running || awaitingOackAck_ || !readAll_ || sentEnd_ <= lastSeq_ || superseded_) return false;
    // Its final ACK may still be on the way (another program on the same
    // host asks too): wait for it, but resend nothing more.
    superseded_ = true;
    port_.armTimer(timing_.initial);
    return true;
}

void Sender::onDatagram(std::span<const std::uint8_t> d) {
    if (phase_ != Phase::Running) return;
    const auto decoded = Decode(d);
    if (takePeerError(d, decoded)) {
        // Only a well-formed ERROR 8 after an OACK with tsize is a probe.
        const bool sizeProbe = awaitingOackAck_ && std::holds_alternative<Packet>(decoded) &&
                               result_.received.code == static_cast<std::uint16_t>(ErrorCode::OptionRefused) &&
                               FindOption(oack_, "tsize") != nullptr;
        finish(sizeProbe ? Outcome::Probe : Outcome::PeerError);
        return;
    }
    // Garbage from our peer: the timer keeps the transfer alive.
    if (std::holds_alternative<DecodeError>(decoded)) return;
    if (auto* ack = std::get_if<Ack>(&std::get<Packet>(decoded))) return onAck(ack->block);
    illegal("a packet other than ACK during a download (opcode " + std::to_string(PeekOpcode(d)) + ")");
}

void Sender::onAck(std::uint16_t block) {
    if (awaitingOackAck_) {
        if (block != 0) return;  // stray ACK: keep waiting for ACK 0
        awaitingOackAck_ = false;
        if (!oackResent_) sampleRoundTrip(port_.now() - oackSentAt_);
        heard();
        sendFrom(base_);
        return;
    }
    // Which block does the 16-bit number name? Only base-1 up to the
    // highest block sent are possible, fewer than 65536 values, so it is
    // unique. Blocks a go-back took out of flight may still be ACKed: the
    // receiver had them after all.
    const std::uint16_t prev = WireBlock(base_ - 1);
    const std::uint64_t advance = static_cast<std::uint16_t>(block - prev);
    if (advance > maxSent_ - base_) return;  // from the distant past
    if (!roundAnswered_ && base_ < recover_) {
        roundAnswered_ = true;
        roundAnswer_ = port_.now() - sentAt_[slotOf(base_)];
        // The first answer after a resend comes within a round trip (an
        // answer to the first copy comes sooner, a receiver's own repeat
        // later). With nothing timed yet (every block answered had gone
        // twice), it is a better start than the first timeout (a receiver
        // that is merely late is met by the floor). One that acknowledges
        // new blocks and is far below the estimate
        // shows the estimate inflated (its first sample was a receiver's
        // own repeat) and starts it over; a repeat of the last ACK so soon
        // after the resend answers the copies before it, and times nothing.
        if (!rtt_.measured() || (advance > 0 && 4 * roundAnswer_ <= rtt_.smoothed())) sampleRoundTrip(roundAnswer_);
    }
    if (advance == 0) {
        // Lock-step: a repeated ACK never triggers a resend (the sorcerer's
        // apprentice, RFC 1123 §4.2.3.1). In a window it is the receiver
        // saying the block after it, the first of the window, was lost.
        if (echoDue_ == base_ - 1 && port_.now() <= echoBy_) {
            // The timer's resend answered again, soon after it went: once
            // the answers are as many as echoNeed_ (two, or in a window
            // that is no sooner than its resend could be answered, one more
            // than the copies sent again), the first copy had arrived and
            // its answer was late. No gap either.
            if (++echoAcks_ >= echoNeed_) slowerPeer();
            return;
        }
        // The ACK that ended a recovery round, repeated soon after: a
        // receiver that answers every copy it already had (U-Boot, OVMF)
        // is still answering the round's duplicates, and says nothing of
        // the window sent since.
        if (base_ - 1 == roundEndAck_ && port_.now() < roundEndQuietUntil_) return;
        if (!lockStep() && gapAtBase()) goBack();
        return;
    }
    const std::uint64_t acked = base_ + advance - 1;
    // The first ACK of a block the timer sent again: a second one means
    // the first send had arrived after all (see slowerPeer).
    echoDue_ = acked == timerResent_ ? acked : 0;
    timerResent_ = 0;
    if (echoDue_ != 0) {
        // If the first copy arrived, this ACK answers it, and the resend's
        // own ACK follows within about as long again as either copy took
        // (a busy client answers both at once; a stalled one, each copy
        // after as long a stall as the first). A client's repeat of its
        // ACK after its own timeout comes far later. In a window a
        // receiver may also answer each copy it already had (U-Boot,
        // OVMF, ours): the answer to the resend is then the first ACK, and
        // a round trip after the resend. A first ACK that came too soon to
        // answer the resend (within half a round trip) shows the first
        // copy had arrived once the resend's ACK follows; one that came
        // later, only once the ACKs outnumber the copies sent again (a
        // receiver that answers every copy it had answers the first window
        // too; one lost ACK leaves exactly one answer a copy).
        const auto now = port_.now();
        const auto sinceResend = now - timerResentAt_;
        using Duration = std::chrono::steady_clock::duration;
        echoLatency_ = now - timerFirstSentAt_;
        const auto echoWait = std::max<Duration>(sinceResend, std::min<Duration>(echoLatency_, timing_.initial / 2));
        echoAcks_ = 1;
        echoNeed_ = 2;
        if (lockStep()) {
            echoBy_ = now + echoWait + std::chrono::milliseconds(1);
        } else if (rtt_.measured() && sinceResend < rtt_.smoothed() / 2) {
            echoBy_ = now + rtt_.smoothed() / 2;
        } else {
            echoNeed_ = timerCopies_ + 1;
            echoBy_ = now + echoWait + std::chrono::milliseconds(1);
        }
    }
    if (!resent_[slotOf(acked)]) answeredInTime(port_.now() - sentAt_[slotOf(acked)]);
    if (base_ < recover_ && acked + 1 >= recover_) {
        // The round's duplicates are answered at the receiver's pace: as
        // late as the answer that ended the round came after its block's
        // first send (the timer's round), or after the go-back.
        roundEndAck_ = acked;
        const auto pace = std::max(roundAnswer_, echoDue_ != 0 ? echoLatency_ : std::chrono::steady_clock::duration{});
        roundEndQuietUntil_ = port_.now() + std::max<std::chrono::steady_clock::duration>(measuredTimeout(), pace);
    }
    for (std::uint64_t s = base_; s <= acked; ++s) result_.bytes += lengths_[slotOf(s)];
    result_.blocks += advance;
    base_ += advance;
    held_ -= advance;
    sentEnd_ = std::max(sentEnd_, base_);
    heard();
    if (readAll_ && acked == lastSeq_) {
        finish(Outcome::Completed);
        return;
    }
    // A receiver ACKs once it has a whole window of blocks in order since
    // its last ACK: an ACK of fewer that leaves blocks in flight is the
    // receiver pointing at a gap, it lost base_ (RFC 7440 §4). An ACK of a
    // whole window that leaves blocks in flight is the rhythm of a limit
    // above the window.
    if (advance < window_ && (gapAtBase() || gapAgainInReportedRound())) {
        goBack();
        return;
    }
    sendFrom(sentEnd_);
}

void Sender::onTimer() {
    if (phase_ != Phase::Running) return;
    if (superseded_) {
        endUnacknowledged("the client sent its next request before acknowledging the last block");
        return;
    }
    if (!awaitingOackAck_ && readAll_ && sentEnd_ > lastSeq_ && retriesSpent()) {
        // The last block went out and no ACK came for it: boot firmware
        // that has every byte moves on without one. Not a success (the last
        // block may itself have been lost every time), but not a break-off.
        endUnacknowledged("the client did not acknowledge the last block");
        return;
    }
    if (!retryOrTimeOut("acknowledgement")) return;
    if (awaitingOackAck_) {
        ++result_.retransmits;
        oackResent_ = true;
        sendOack();
    } else {
        resendOnTimeout();
    }
    armWait();
}

void Sender::slowerPeer() {
    // The block the timer resent went twice and both copies were ACKed, the
    // second soon after the resend: the first send arrived, only its ACK
    // was late. The client answers slower than the measured round trip
    // says (it waits for a CPU on a busy machine, or its own timer paces
    // it), and Karn's rule keeps that lateness out of the estimate, so the
    // same timeout would resend again and again. The floor doubles instead
    // (at most to the first timeout): a real loss then costs that floor, a
    // late client does not cost a window twice. A client's own repeat of
    // its ACK, long after the resend, is not this: it says the resend was
    // lost (or the block after it), and must not slow loss recovery.
    // The first copy's answer took echoLatency_: the floor covers that
    // too, with a quarter to spare, so a receiver that stalls for long
    // costs one needless resend, not one for each doubling.
    echoDue_ = 0;
    timely_ = 0;
    // A receiver proven late is late by its host's delays, milliseconds
    // whatever the floor started at: a floor set low for fast paths costs
    // a late receiver no more doublings than one that started higher.
    using std::chrono::microseconds;
    const auto late = std::chrono::ceil<microseconds>(echoLatency_ + echoLatency_ / 4);
    timing_.floor = std::min<microseconds>(
        timing_.initial, std::max({2 * std::max(timing_.floor, measuredTimeout()), late, Timing::kLateAnswer}));
}

void Sender::answeredInTime(std::chrono::steady_clock::duration rtt) {
    sampleRoundTrip(rtt);
    if (timing_.floor <= baseFloor_ || rtt >= timing_.floor / 2) return;
    if (++timely_ < (lockStep() ? kTimelyToDecay : kTimelyToDecayInAWindow)) return;
    timely_ = 0;
    timing_.floor = std::max(baseFloor_, timing_.floor / 2);
}

void Sender::resendOnTimeout() {
    // RFC 7440: from the oldest block unacknowledged, all that is in flight
    // goes again, and never more than the window. A receiver that lost a
    // block gets it; one that lost only our view of its ACK (the ACK was
    // lost) has these blocks, and one that answers the repeat of the block
    // it last acknowledged says so.
    const std::uint64_t end = std::max(sentEnd_, base_ + 1);
    if (!fill(end - base_)) return;
    const std::uint64_t to = std::min(end, base_ + held_);
    // Backoff resends the same block again: its answer is timed from the
    // first send.
    if (timerResent_ != to - 1) {
        timerFirstSentAt_ = sentAt_[slotOf(to - 1)];
        timerCopies_ = 0;
    }
    timerCopies_ += to - base_;
    sendRange(base_, to);
    newRound();
    roundOnReport_ = false;
    timerResent_ = to - 1;
    timerResentAt_ = port_.now();
}

}  // namespace tftp
