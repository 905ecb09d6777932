#include "tftp/Receiver.h"

#include <algorithm>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp {

Receiver::Receiver(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing)
    : Transfer(port, stream, mode, negotiation, timing),
      ackZeroForOack_(IsCurlRequest(negotiation.accepted) && negotiation.params.blockSize == 512 &&
                      negotiation.params.windowSize == 1) {}

void Receiver::start() {
    if (!oack_.empty()) {
        oackOutstanding_ = true;
        sendOack();
    } else {
        sendAck(0);
    }
    armWaitForData();
}

void Receiver::armWaitForData() {
    if (!oackOutstanding_ || ackZeroForOack_) return armWait();
    // Erlang/OTP's client answers an OACK repeated after its first DATA with
    // ERROR 4, and resends that DATA itself every 3 s: the OACK is repeated
    // only after that, and a client whose OACK was lost (its repeated request
    // is dropped as a retransmission) hears it a little later.
    using std::chrono::microseconds;
    const microseconds left = timing_.maxWait - std::chrono::duration_cast<microseconds>(port_.now() - heardAt_);
    // A server tuned to wait less than that altogether keeps its own timing.
    const microseconds floor = std::min(kOackRepeatAfter, std::max(timing_.ceiling, timing_.initial));
    lastWait_ = std::min(std::max(backoff(), floor), std::max(left, microseconds(1000)));
    port_.armTimer(lastWait_);
}

void Receiver::sendAck(std::uint64_t seq) {
    scratch_.clear();
    EncodeAck(scratch_, WireBlock(seq));
    port_.send(scratch_);
    lastAcked_ = seq;
    sinceAck_ = 0;
}

bool Receiver::store(std::span<const std::uint8_t> payload, bool last) {
    if (pendingCapacity_ == 0) {
        pendingCapacity_ = std::clamp<std::size_t>(std::size_t{params_.windowSize} * params_.blockSize, 16 * 1024,
                                                   256 * 1024);
        pendingCapacity_ = std::max<std::size_t>(pendingCapacity_, params_.blockSize);
    }
    try {
        if (mode_ == Mode::Netascii) {
            converted_.clear();
            decoder_.decode(payload, converted_);
            if (last) decoder_.finish(converted_);
            payload = converted_;
        }
        if (pending_.size() + payload.size() > pendingCapacity_ && !flush()) return false;
        if (pending_.capacity() == 0) pending_.reserve(pendingCapacity_ + params_.blockSize + 1);
        pending_.insert(pending_.end(), payload.begin(), payload.end());
        if (last) {
            if (!flush()) return false;
            // The stream publishes the file before the client hears it is done.
            stream_.Commit();
        }
    } catch (const EStreamError& e) {
        failStream(FailureOf(e, "Cannot store the file"));
        return false;
    } catch (const std::exception& e) {
        failStream(FailureOf(e, "Write failed", "no memory for the upload's buffer"));
        return false;
    }
    return true;
}

bool Receiver::flush() {
    if (pending_.empty()) return true;
    try {
        stream_.Write(pending_.data(), static_cast<std::int64_t>(pending_.size()));
    } catch (const std::exception& e) {
        failStream(FailureOf(e, "Write failed"));
        return false;
    }
    pending_.clear();
    return true;
}

bool Receiver::reserveAhead(std::uint64_t received) {
    // RFC 2349 lets the announced size be reserved, but reserving all of it
    // at once would let one client hold the disk with a single DATA: the
    // space is reserved a step ahead of the data instead, from the first
    // DATA from the client's TID (a spoofed request, whose source never
    // sends any, reserves nothing). A full disk still ends the upload with
    // ERROR 3 before the data that would not fit is written.
    if (params_.transferSize < 0 || reservedTo_ >= params_.transferSize) return true;
    if (received + kReserveStep / 2 <= static_cast<std::uint64_t>(reservedTo_)) return true;
    const auto target = std::min<std::int64_t>(params_.transferSize, static_cast<std::int64_t>(received + kReserveStep));
    try {
        stream_.Preallocate(target);
    } catch (const std::exception& e) {
        failStream(FailureOf(e, "Cannot store the file"));
        return false;
    }
    reservedTo_ = target;
    return true;
}

void Receiver::onDatagram(std::span<const std::uint8_t> d) {
    if (phase_ == Phase::Ended) return;
    const auto decoded = Decode(d);
    // Lingering: only repeats of the last block matter.
    if (phase_ == Phase::Running && takePeerError(d, decoded)) {
        finish(Outcome::PeerError);
        return;
    }
    if (std::holds_alternative<DecodeError>(decoded)) return;
    if (auto* data = std::get_if<Data>(&std::get<Packet>(decoded))) return onData(data->block, data->payload);
    if (phase_ != Phase::Running) return;
    illegal("a packet other than DATA during an upload (opcode " + std::to_string(PeekOpcode(d)) + ")");
}

void Receiver::onData(std::uint16_t block, std::span<const std::uint8_t> payload) {
    const std::uint16_t want = WireBlock(expected_);
    if (phase_ == Phase::Lingering) {
        // The client missed our last ACK and repeated its last block.
        if (block == WireBlock(lastAcked_)) sendAck(lastAcked_);
        return;
    }
    if (block != want) {
        const std::uint16_t behind = static_cast<std::uint16_t>(want - block);
        if (behind >= 1 && behind <= 0x8000) {
            // A block we already have. Only the repeat of the block we last
            // acknowledged means our ACK was lost; earlier ones are the rest
            // of a resent window and need no answer.
            if (block == WireBlock(lastAcked_) && expected_ - 1 == lastAcked_)
                sendAck(lastAcked_);
        } else if (!gapReported_) {
            // A block ahead of the one we wait for: one was lost. RFC 7440
            // asks for a resend from the last block received in order.
            gapReported_ = true;
            ++result_.retransmits;
            sendAck(expected_ - 1);
            armWait();
        }
        return;
    }
    if (payload.size() > params_.blockSize) {
        illegal("a DATA block of " + std::to_string(payload.size()) + " bytes, larger than the block size " +
                std::to_string(params_.blockSize));
        return;
    }
    const bool last = payload.size() < params_.blockSize;
    const std::uint64_t received = result_.bytes + payload.size();
    if (mode_ == Mode::Octet && params_.transferSize >= 0) {
        // RFC 2349: the client announced the upload's size and our OACK
        // took it, so any other size is a failed upload, never a file to
        // publish: more is refused as soon as it arrives, less at the last
        // block (a client that skipped data, as curl does when it takes a
        // repeated OACK for a fresh start). Netascii's size is only
        // approximate, so not there.
        const auto announced = static_cast<std::uint64_t>(params_.transferSize);
        if (received > announced)
            return failStream({{ErrorCode::DiskFull, "Allocation exceeded: more data than the announced tsize"},
                               "the client sent more than its announced tsize of " + std::to_string(announced) +
                                   " bytes; the upload was discarded"});
        if (last && received < announced)
            return failStream({{ErrorCode::NotDefined, "Upload ended short of its announced tsize (" +
                                                           std::to_string(received) + " of " +
                                                           std::to_string(announced) + " bytes)"},
                               "the upload ended at " + std::to_string(received) + " of its announced " +
                                   std::to_string(announced) + " bytes; the upload was discarded"});
    }
    if (!reserveAhead(received)) return;
    oackOutstanding_ = false;
    gapReported_ = false;
    heard();
    if (!store(payload, last)) return;
    result_.bytes = received;
    ++result_.blocks;
    ++expected_;
    ++sinceAck_;
    if (last) {
        sendAck(expected_ - 1);
        result_.outcome = Outcome::Completed;
        phase_ = Phase::Lingering;
        // The dally must outlast the client's retransmission interval; a
        // client that set one (RFC 2349) waits that long before resending.
        port_.armTimer(std::max(timing_.dally, std::chrono::milliseconds(2000 * params_.timeoutSeconds)));
        return;
    }
    if (sinceAck_ >= params_.windowSize) sendAck(expected_ - 1);
    armWait();
}

void Receiver::onTimer() {
    if (phase_ == Phase::Lingering) {
        phase_ = Phase::Ended;
        return;
    }
    if (phase_ != Phase::Running) return;
    if (!retryOrTimeOut("data")) return;
    ++result_.retransmits;
    if (oackOutstanding_ && !ackZeroForOack_) {
        sendOack();
    } else if (oackOutstanding_) {
        // curl takes a repeated OACK for a fresh start and sends its next
        // block as block 1, so the block that was lost is skipped; ACK 0
        // makes it resend block 1 itself, and to a curl whose OACK was
        // lost it means "no options", which changes nothing here: the
        // block size is RFC 1350's either way.
        sendAck(0);
    } else {
        // Tells a windowed sender where to go back to, and repeats a lost ACK
        // to a lock-step one.
        sendAck(expected_ - 1);
    }
    armWaitForData();
}

}  // namespace tftp
