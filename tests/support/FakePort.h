#pragma once
// The transfer state machines' port, faked: every datagram they send is
// recorded, and time moves only when the test moves it (advance, or fire,
// which lets the armed interval pass and runs the timer); with the ACK and
// the short timing those tests feed it.
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tftp/Packet.h"
#include "tftp/Transfer.h"

namespace tests {

/// Records what a transfer sends. The test's thread only.
class FakePort : public tftp::TransferPort {
public:
    void send(std::span<const std::uint8_t> d) override { sent.emplace_back(d.begin(), d.end()); }
    void sendMany(std::span<const tftp::Datagram> ds) override {
        ++batches;
        for (const auto& d : ds) {
            std::vector<std::uint8_t> whole(d.head.begin(), d.head.end());
            whole.insert(whole.end(), d.body.begin(), d.body.end());
            sent.push_back(std::move(whole));
        }
    }
    void armTimer(std::chrono::microseconds after) override {
        armed = true;
        lastTimeout = after;
    }
    void cancelTimer() override { armed = false; }
    std::chrono::steady_clock::time_point now() const override { return clock; }

    /// Lets time pass.
    void advance(std::chrono::steady_clock::duration d) { clock += d; }
    /// Lets the armed interval pass and fires the transfer's timer.
    void fire(tftp::Transfer& t) {
        clock += lastTimeout;
        armed = false;
        t.onTimer();
    }

    /// What was sent since the last take, and forgets it.
    std::vector<std::vector<std::uint8_t>> take() { return std::exchange(sent, {}); }

    std::vector<std::vector<std::uint8_t>> sent;  ///< every datagram, whole, in order
    bool armed = false;  ///< the timer is armed
    std::chrono::microseconds lastTimeout{0};  ///< the last armTimer's interval
    int batches = 0;  ///< sendMany calls
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};  ///< the port's time
};

/// An ACK as the engine's codec writes it (the codec has tables of its own).
inline std::vector<std::uint8_t> EncodedAck(std::uint16_t block) {
    std::vector<std::uint8_t> v;
    tftp::EncodeAck(v, block);
    return v;
}

/// Timing short enough for a state machine to run out of retries in a few
/// fired timers: 100 ms first timeout, 400 ms ceiling, 3 retries.
inline tftp::Timing QuickTiming() {
    tftp::Timing t;
    t.initial = std::chrono::milliseconds(100);
    t.ceiling = std::chrono::milliseconds(400);
    t.maxRetries = 3;
    return t;
}

}  // namespace tests
