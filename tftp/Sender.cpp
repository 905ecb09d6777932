#include "tftp/Sender.h"

#include <algorithm>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp {

Sender::Sender(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing)
    : Transfer(port, stream, mode, negotiation, timing), ackEvery_(params_.windowSize) {
    // Lock-step (a window of 1) stays lock-step: no pipelining, no probes.
    const std::uint64_t asked = lockStep() ? 0 : negotiation.requestedWindow;
    const std::uint64_t byMemory = std::min<std::uint64_t>(kMaxWindow, kMaxWindowBytes / params_.blockSize);
    maxWindow_ = std::max(ackEvery_, std::min(asked, byMemory));
    limit_ = ackEvery_;
    threshold_ = maxWindow_;
}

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
    if (!fill(limit_)) return;
    sendRange(from, base_ + std::min(held_, limit_));
    armWait();
    readAhead();
}

void Sender::goBack() {
    // A loss: halve what may be in flight (never below the receiver's
    // window, which it needs whole before it ACKs), and start again from
    // the gap; what was sent past the new limit goes again as the window
    // slides.
    shrink(false);
    sentEnd_ = base_;
    sendFrom(base_);
    recover_ = sentEnd_;
}

void Sender::grow(std::uint64_t advance) {
    if (limit_ >= maxWindow_) return;
    if (limit_ < threshold_) {
        // Slow start: the limit doubles each round trip.
        limit_ = std::min({maxWindow_, threshold_, limit_ + advance});
        return;
    }
    // Congestion avoidance: one block more per round trip.
    grown_ += advance;
    while (grown_ >= limit_ && limit_ < maxWindow_) {
        grown_ -= limit_;
        ++limit_;
    }
}

void Sender::shrink(bool timedOut) {
    // What a receiver takes in depends on its socket buffer and how fast it
    // drains it, and a limit that lost once loses again: it no longer grows
    // to where the loss came. A receiver with a default buffer settles just
    // below what it holds, instead of losing a block every few round trips.
    maxWindow_ = std::max(ackEvery_, std::min(maxWindow_, limit_ - 1));
    threshold_ = std::max(ackEvery_, limit_ / 2);
    limit_ = timedOut ? ackEvery_ : threshold_;
    grown_ = 0;
}

void Sender::readAhead() {
    if (phase_ != Phase::Running || readFailed_) return;
    const std::uint64_t inFlight = sentEnd_ - base_;
    fill(std::min<std::uint64_t>(slots_, inFlight + limit_), true);
}

void Sender::allocateRing() {
    // A file of known size never needs more slots than it has blocks, so a
    // small file asked for with a big window costs little memory. The ring
    // holds two windows (the one in flight and the next, read while the
    // client answers), or for small windows enough blocks for one read of
    // kReadAhead bytes: lock-step then reads once every few blocks instead
    // of once a block. It starts at two of the receiver's windows and grows
    // with the in-flight limit, up to two of the largest and room for the
    // timer's probes.
    const std::size_t minimum = std::max<std::size_t>(1, kReadAhead / params_.blockSize);
    slotCap_ = std::max(static_cast<std::size_t>(2 * maxWindow_ + 2 * ackEvery_), minimum);
    const auto size = stream_.Size();
    if (size >= 0 && mode_ == Mode::Octet)
        slotCap_ = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(slotCap_),
                                   std::max<std::int64_t>(0, size - stream_.Position()) / params_.blockSize + 1));
    slots_ = std::min(slotCap_, std::max(static_cast<std::size_t>(2 * ackEvery_), minimum));
    payloads_.resize(slots_ * params_.blockSize);
    headers_.resize(slots_ * kDataHeader);
    lengths_.resize(slots_);
    sentAt_.resize(slots_);
    resent_.resize(slots_);
}

void Sender::growRing(std::uint64_t atLeast) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(slotCap_, std::max(2 * limit_, atLeast)));
    if (want <= slots_) return;
    const std::size_t slots = std::min(slotCap_, std::max(want, 2 * slots_));
    const std::size_t blk = params_.blockSize;
    try {
        std::vector<std::uint8_t> payloads(slots * blk);
        std::vector<std::uint8_t> headers(slots * kDataHeader);
        std::vector<std::uint32_t> lengths(slots);
        std::vector<std::chrono::steady_clock::time_point> sentAt(slots);
        std::vector<std::uint8_t> resent(slots);
        for (std::uint64_t s = base_; s < base_ + held_; ++s) {
            const std::size_t from = slotOf(s);
            const auto to = static_cast<std::size_t>((s - 1) % slots);
            std::copy_n(payloads_.data() + from * blk, lengths_[from], payloads.data() + to * blk);
            std::copy_n(headers_.data() + from * kDataHeader, kDataHeader, headers.data() + to * kDataHeader);
            lengths[to] = lengths_[from];
            sentAt[to] = sentAt_[from];
            resent[to] = resent_[from];
        }
        payloads_.swap(payloads);
        headers_.swap(headers);
        lengths_.swap(lengths);
        sentAt_.swap(sentAt);
        resent_.swap(resent);
        slots_ = slots;
    } catch (const std::bad_alloc&) {
        // A bigger ring is only speed: the limit stays where the ring holds
        // two of it.
        slotCap_ = slots_;
        maxWindow_ = std::max<std::uint64_t>(ackEvery_, std::min<std::uint64_t>(maxWindow_, slots_ / 2));
        limit_ = std::min(limit_, maxWindow_);
    }
}

bool Sender::fill(std::uint64_t want, bool ahead) {
    // Refill only once the read-ahead no longer covers what is wanted, and
    // then as far as the ring allows.
    if (!payloads_.empty()) growRing(want);
    if (held_ >= want) return true;
    if (readFailed_) {
        failStream(failed_);
        return false;
    }
    try {
        if (payloads_.empty()) allocateRing();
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
                const std::uint64_t seq = first + k;
                const std::size_t n = std::min(blk, got - k * blk);
                // Block numbers are 16 bits and roll over to 0 after 65535.
                EncodeDataHeader(header(seq), WireBlock(seq));
                lengths_[slotOf(seq)] = static_cast<std::uint32_t>(n);
                ++held_;
                if (n < blk) {
                    readAll_ = true;
                    lastSeq_ = seq;
                }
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

void Sender::sendRange(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    batch_.clear();
    const auto now = port_.now();
    for (std::uint64_t s = from; s < to; ++s) {
        batch_.push_back({{header(s), kDataHeader}, {payload(s), lengths_[slotOf(s)]}});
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
    if (!rtt_.measured()) return base_ >= recover_;
    const auto since = port_.now() - sentAt_[slotOf(base_)];
    if (base_ >= recover_) return since >= rtt_.smoothed() / 2;
    // Inside a round that already went back: the ACKs of its duplicates
    // come about a round trip after the resend and are no news. One that
    // comes a whole retransmission timeout later is the receiver still
    // asking (the resend was lost too): go back again, as the timer would.
    return since >= measuredTimeout();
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
    if (advance == 0) {
        // Lock-step: a repeated ACK never triggers a resend (the sorcerer's
        // apprentice, RFC 1123 §4.2.3.1). In a window it is the receiver
        // saying the block after it, the first of the window, was lost.
        if (lockStep()) {
            if (echoDue_ == base_ - 1) slowerPeer();
            return;
        }
        if (gapAtBase()) goBack();
        return;
    }
    const std::uint64_t acked = base_ + advance - 1;
    // The first ACK of a block the timer sent again: a second one means
    // the first send had arrived after all (see slowerPeer).
    echoDue_ = acked == timerResent_ ? acked : 0;
    timerResent_ = 0;
    if (!resent_[slotOf(acked)]) sampleRoundTrip(port_.now() - sentAt_[slotOf(acked)]);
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
    if (advance < ackEvery_ && gapAtBase()) {
        goBack();
        return;
    }
    if (base_ >= recover_) grow(advance);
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
    // Lock-step, the block before base_ went twice (the timer's resend) and
    // both copies were ACKed: the first send arrived, only its ACK was
    // late. The client answers slower than the measured round trip says
    // (it waits for a CPU on a busy machine, or its own timer paces it),
    // and Karn's rule keeps that lateness out of the estimate, so the same
    // timeout would resend again and again. The floor doubles instead (at
    // most to the first timeout), for the rest of the transfer: a real loss
    // then costs that floor, a late client no longer costs two datagrams.
    echoDue_ = 0;
    timing_.floor = std::min(timing_.initial, 2 * std::max(timing_.floor, measuredTimeout()));
}

void Sender::resendOnTimeout() {
    // Go back to the oldest block unacknowledged: the window, or its ACK,
    // was lost. What may be in flight drops to the receiver's window.
    shrink(true);
    // Twice in a row without an answer: the whole flight again. A receiver
    // whose last ACKs and whose word about a gap were all lost may stand
    // anywhere in it, and those that tell a gap only once stay quiet now.
    const bool again = backoffs_ > 1;
    const std::uint64_t resendEnd = std::max(again ? sentEnd_ : base_, base_ + std::min(held_, ackEvery_));
    sendRange(base_, resendEnd);
    recover_ = std::max(sentEnd_, resendEnd);
    if (lockStep()) {
        timerResent_ = base_;
        return;
    }
    // When only the ACK that ended a window was lost, the receiver has
    // every block just resent and drops them (most say nothing about a
    // duplicate), and ACKs again only after a window of new blocks or its
    // own timeout. So a window of new blocks follows: to a receiver that
    // had it all they are the next window, and it ACKs them; to one that
    // lacks a block before them they are out of order, and it points at
    // its gap. At the end of the file the last block does the same.
    const std::uint64_t from = std::max(sentEnd_, resendEnd);
    // Every block sent stays within 65535 of base_, so an ACK's 16-bit number names one.
    const std::uint64_t room = 65535 - std::min<std::uint64_t>(65535, from - base_);
    const std::uint64_t probeEnd = from - base_ + std::min(ackEvery_, room);  // blocks from base_
    if (!fill(probeEnd)) return;
    const std::uint64_t to = base_ + std::min({held_, probeEnd, std::uint64_t{slots_}});
    if (from < to) {
        sendRange(from, to);
        recover_ = sentEnd_;
    } else if (readAll_ && lastSeq_ >= resendEnd) {
        sendRange(lastSeq_, lastSeq_ + 1);
    }
}

}  // namespace tftp
