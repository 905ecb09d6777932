#include "tftp/Transfer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp {

Transfer::Transfer(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation,
                   const Timing& timing)
    : port_(port), stream_(stream), mode_(mode), params_(negotiation.params), timing_(timing), oack_(negotiation.accepted) {
    // RFC 2349: the client's timeout replaces ours as the starting point.
    if (params_.timeoutSeconds > 0) timing_.initial = std::chrono::seconds(params_.timeoutSeconds);
    timing_.floor = std::clamp(timing_.floor, RttEstimator::kGranularity,
                               std::chrono::duration_cast<std::chrono::microseconds>(timing_.initial));
    timing_.maxWait = std::max(timing_.maxWait, std::chrono::milliseconds(1));
    heardAt_ = port_.now();
}

void RttEstimator::sample(std::chrono::steady_clock::duration rtt, bool mayBeSlow) {
    const std::int64_t r = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
    // A sample a quarter of the smoothed round trip or less, and
    // milliseconds below it, shows the estimate was inflated: its samples
    // were answers that came late (a client's own repeat of an ACK after its
    // timeout, which Karn's rule cannot see, or a client that waited for a
    // CPU). Smoothing would take dozens of round trips to come down, and
    // every loss meanwhile waits that inflated timeout, while its ACK
    // comes late again: the estimate starts over from the sample instead.
    // A client that is late now and then is met by the sender's floor.
    constexpr std::int64_t kInflated = 4000;  // µs
    if (inCurrent_ == kRecent) {
        previous_ = current_;
        current_ = {};
        inCurrent_ = 0;
    }
    current_.add(mayBeSlow ? r : 0);
    ++inCurrent_;
    if (!measured_ || (4 * r <= srtt_ && srtt_ - r >= kInflated)) {
        measured_ = true;
        srtt_ = r;
        rttvar_ = r / 2;
        return;
    }
    // RFC 6298 §2.3 with alpha 1/8 and beta 1/4.
    rttvar_ += (std::abs(srtt_ - r) - rttvar_) / 4;
    srtt_ += (r - srtt_) / 8;
}

void RttEstimator::Slowest::add(std::int64_t us) {
    if (us > first) {
        second = first;
        first = us;
    } else if (us > second) {
        second = us;
    }
}

std::chrono::microseconds RttEstimator::recentSlow() const {
    Slowest both = current_;
    both.add(previous_.first);
    both.add(previous_.second);
    return std::chrono::microseconds(both.second);
}

std::chrono::microseconds RttEstimator::timeout(std::chrono::microseconds floor, std::chrono::microseconds ceiling) const {
    const std::int64_t g = kGranularity.count();
    // A receiver's slow answers that recur are waited for: a resend before
    // them only costs the receiver a duplicate to answer, on a path that
    // lost nothing.
    const std::int64_t slow = recentSlow().count();
    const std::int64_t us = std::max(srtt_ + std::max(g, 4 * rttvar_), slow + std::max(g, slow / 4));
    return std::clamp(std::chrono::microseconds(us), floor, std::max(floor, ceiling));
}

std::chrono::microseconds Transfer::measuredTimeout() const {
    return rtt_.measured() ? rtt_.timeout(timing_.floor, timing_.initial) : timing_.initial;
}

std::chrono::microseconds Transfer::backoff() const {
    using std::chrono::microseconds;
    const microseconds ceiling = std::max(timing_.ceiling, timing_.initial);
    auto t = measuredTimeout();
    // A second silence in a row is seldom the resend lost too (the path's
    // loss squared) and mostly a receiver answering late: each resend
    // before its answer is a window it must answer again, so the waits
    // after the first one are as long as a late answer takes.
    for (unsigned i = 0; i < backoffs_ && t < ceiling; ++i)
        t = i == 0 ? std::max<microseconds>(2 * t, Timing::kLateAnswer) : 2 * t;
    t = std::min(t, ceiling);
    // However long the client asked to be waited for, a silent peer holds
    // the transfer at most maxWait.
    const auto waited = std::chrono::duration_cast<microseconds>(port_.now() - heardAt_);
    const microseconds shortest = RttEstimator::kGranularity;
    return std::clamp(t, shortest, std::max(shortest, timing_.maxWait - waited));
}

void Transfer::sampleRoundTrip(std::chrono::steady_clock::duration rtt) {
    // A slow answer worth waiting for is one a scheduler or a firmware's
    // tick delayed, tens of milliseconds; one past an eighth of the first
    // timeout may be the client's own repeat after its timer (some time
    // out in a few hundred milliseconds), and held as a slow answer it
    // would make every loss wait that long.
    if (rtt < timing_.initial / 2) rtt_.sample(rtt, rtt < timing_.initial / 8);
}

void Transfer::armWait() {
    lastWait_ = backoff();
    port_.armTimer(lastWait_);
}

void Transfer::heard() {
    retries_ = 0;
    backoffs_ = 0;
    tries_ = 1;
    heardAt_ = port_.now();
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

bool Transfer::retriesSpent() const {
    // A wait shorter than initial came from the measured round trip: it
    // does not count against the retries, which keep their classic length.
    const bool full = lastWait_ >= timing_.initial;
    return port_.now() - heardAt_ >= timing_.maxWait || (full && retries_ >= timing_.maxRetries);
}

bool Transfer::retryOrTimeOut(const char* waitedFor) {
    const bool full = lastWait_ >= timing_.initial;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(port_.now() - heardAt_);
    if (retriesSpent()) {
        const TftpError e{ErrorCode::NotDefined, "Transfer timed out"};
        finish(Outcome::TimedOut, &e,
               std::string("no ") + waitedFor + " after " + std::to_string(tries_) + " tries in " +
                   std::to_string((waited.count() + 500) / 1000) + " s");
        return false;
    }
    if (full) ++retries_;
    ++backoffs_;
    ++tries_;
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
