#include "tftp/Transfer.h"

#include <algorithm>
#include <new>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp {

Transfer::Transfer(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation,
                   const Timing& timing)
    : port_(port), stream_(stream), mode_(mode), params_(negotiation.params), timing_(timing), oack_(negotiation.accepted) {
    // RFC 2349: the client's timeout replaces ours as the starting point.
    if (params_.timeoutSeconds > 0) timing_.initial = std::chrono::seconds(params_.timeoutSeconds);
}

std::chrono::milliseconds Transfer::backoff() const {
    const auto ceiling = std::max(timing_.ceiling, timing_.initial);
    auto t = timing_.initial;
    for (unsigned i = 0; i < retries_ && t < ceiling; ++i) t *= 2;
    return std::min(t, ceiling);
}

Transfer::StreamFailure Transfer::FailureOf(const std::exception& e, const char* context, const char* noMemory) {
    if (const auto* stream = dynamic_cast<const EStreamError*>(&e)) return {FromSystemError(stream->code(), context), e.what()};
    if (noMemory != nullptr && dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return {{ErrorCode::NotDefined, "Server out of memory, try again later"}, noMemory};
    // A stream that throws its own kind.
    return {{ErrorCode::NotDefined, context}, e.what()};
}

void Transfer::failStream(const StreamFailure& failure) { finish(Outcome::LocalError, &failure.error, failure.detail); }

void Transfer::sendOack() {
    scratch_.clear();
    EncodeOack(scratch_, oack_);
    port_.send(scratch_);
}

bool Transfer::retryOrTimeOut(const char* waitedFor) {
    if (retries_ >= timing_.maxRetries) {
        const TftpError e{ErrorCode::NotDefined, "Transfer timed out"};
        finish(Outcome::TimedOut, &e,
               std::string("no ") + waitedFor + " after " + std::to_string(timing_.maxRetries + 1) + " tries");
        return false;
    }
    ++retries_;
    return true;
}

bool Transfer::takePeerError(std::span<const std::uint8_t> d, const std::variant<Packet, DecodeError>& decoded) {
    if (const auto* packet = std::get_if<Packet>(&decoded)) {
        const auto* err = std::get_if<ErrorPacket>(packet);
        if (err == nullptr) return false;
        result_.received = *err;
        return true;
    }
    if (PeekOpcode(d) != Wire(Opcode::Error)) return false;
    result_.received = {d.size() >= 4 ? static_cast<std::uint16_t>((d[2] << 8) | d[3]) : std::uint16_t{0}, ""};
    return true;
}

void Transfer::sendError(const TftpError& error) {
    scratch_.clear();
    EncodeError(scratch_, error.code, error.message);
    port_.send(scratch_);
    result_.sent = error;
    result_.errorSent = true;
}

void Transfer::finish(Outcome outcome, const TftpError* error, std::string detail) {
    if (error != nullptr) sendError(*error);
    result_.outcome = outcome;
    if (!detail.empty()) result_.detail = std::move(detail);
    port_.cancelTimer();
    phase_ = Phase::Ended;
}

void Transfer::illegal(const std::string& what) {
    const TftpError e{ErrorCode::IllegalOperation, "Illegal TFTP operation: " + what};
    finish(Outcome::LocalError, &e, "the client sent " + what);
}

void Transfer::abort(const TftpError& error) {
    if (phase_ == Phase::Lingering) {
        // Already complete: nothing to tell the client, just stop answering.
        port_.cancelTimer();
        phase_ = Phase::Ended;
        return;
    }
    if (phase_ != Phase::Running) return;
    finish(Outcome::Aborted, &error, error.message);
}

}  // namespace tftp
