#include "tftp/Transfer.h"

#include <algorithm>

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
