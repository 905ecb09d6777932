// The window as the contract RFC 7440 makes it: never more blocks
// unacknowledged than the OACK granted, through gaps, timer resends and
// receivers of each kind met in the field, under scripted and seeded loss.
// Through the fake port; time moves only when a test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "tests/support/FakePort.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tftp/Sender.h"

using namespace tftp;
using namespace tests;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

Negotiation Windowed(std::uint16_t blk, std::uint16_t window) {
    return Negotiation{{{"windowsize", std::to_string(window)}}, {blk, window, 0, -1}};
}

// An RFC 7440 receiver as the field has them: it ACKs once it has a window
// of blocks in order since its last ACK, and the last block. Kinds differ in
// what they say about blocks out of order: fast_client and atftp ACK the
// first block past a gap with their last block in order and stay quiet
// about duplicates; some ACK every block past a gap; ours ACKs a repeat of
// the block it last acknowledged; U-Boot ACKs every out-of-order block,
// duplicates included. Each re-ACKs its last block in order when its own
// timer (longer than the sender's) runs out.
struct Receiver {
    enum Kind { OneAckPerGap, AckEveryBlockPastAGap, AckRepeatOfLastAcked, AckDuplicatesToo };
    Kind kind;
    std::uint64_t window;
    std::size_t blk;
    std::uint64_t have = 0;
    std::uint64_t lastAcked = 0;
    std::uint64_t sinceAck = 0;
    bool gapTold = false;
    bool done = false;
    std::string got;

    Receiver(Kind k, std::uint64_t w, std::size_t b) : kind(k), window(w), blk(b) {}

    std::vector<std::uint16_t> take(const Data& d) {
        if (done) return d.block == static_cast<std::uint16_t>(have) ? ack() : std::vector<std::uint16_t>{};
        const auto ahead = static_cast<std::uint16_t>(d.block - static_cast<std::uint16_t>(have + 1));
        if (ahead == 0) {
            ++have;
            got.append(reinterpret_cast<const char*>(d.payload.data()), d.payload.size());
            gapTold = false;
            if (d.payload.size() < blk) done = true;
            if (done || ++sinceAck >= window) return ack();
            return {};
        }
        const bool pastAGap = ahead < 0x8000;
        if (!pastAGap) {
            const bool repeatOfAcked = d.block == static_cast<std::uint16_t>(lastAcked) && have == lastAcked;
            if (kind == AckDuplicatesToo || (kind == AckRepeatOfLastAcked && repeatOfAcked)) return ack();
            return {};
        }
        if (kind != AckEveryBlockPastAGap && kind != AckDuplicatesToo && gapTold) return {};
        gapTold = true;
        return ack();
    }
    std::vector<std::uint16_t> ack() {
        sinceAck = 0;
        lastAcked = have;
        return {static_cast<std::uint16_t>(have)};
    }
};

struct Outcome_ {
    Outcome outcome;
    std::string got;
    int dataSent = 0, lost = 0, timeouts = 0, receiverTimeouts = 0;
    std::uint64_t mostInFlight = 0;  ///< blocks sent beyond the last ACK the sender had heard
    bool inOrder = true;             ///< every send went out as one run of consecutive blocks
};

// Runs a download of `blocks` blocks through the fake port: 0.5 ms each way,
// the sender's datagrams and the receiver's ACKs dropped where drop says
// (toClient, the nth datagram that way, and the block or ACK number). When
// nothing is on the way the sender's timer fires, and when that brought no
// answer, the receiver's.
Outcome_ Simulate(Receiver rx, const Negotiation& negotiation, std::size_t blocks,
                  const std::function<bool(bool toClient, int nth, std::uint16_t number)>& drop) {
    FakePort port;
    const std::string content = Pattern(rx.blk * blocks - 1);
    MemoryStream file(content);
    Sender s(port, file, Mode::Octet, negotiation, QuickTiming());
    Outcome_ r;
    int nthData = 0, nthAck = 0;
    std::uint64_t acked = 0;  // the last ACK the sender heard, as a 64-bit block number
    bool senderTimedOut = false;
    s.start();
    port.take();
    port.advance(milliseconds(1));
    s.onDatagram(EncodedAck(0));
    for (int step = 0; step < 20000 && s.phase() == Phase::Running; ++step) {
        auto out = port.take();
        std::vector<std::uint16_t> acks;
        if (out.empty()) {
            if (!senderTimedOut) {
                senderTimedOut = true;
                ++r.timeouts;
                port.fire(s);
                continue;
            }
            ++r.receiverTimeouts;
            acks = rx.ack();
        }
        port.advance(microseconds(500));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto packet = std::get<Packet>(Decode(out[i]));
            const auto& data = std::get<Data>(packet);
            const std::uint64_t seq = acked + static_cast<std::uint16_t>(data.block - static_cast<std::uint16_t>(acked));
            r.mostInFlight = std::max(r.mostInFlight, seq - acked);
            if (i > 0 && data.block != static_cast<std::uint16_t>(std::get<Data>(std::get<Packet>(Decode(out[i - 1]))).block + 1))
                r.inOrder = false;
            ++r.dataSent;
            if (drop(true, nthData++, data.block)) {
                ++r.lost;
                continue;
            }
            for (auto a : rx.take(data)) acks.push_back(a);
        }
        port.advance(microseconds(500));
        for (auto a : acks) {
            if (drop(false, nthAck++, a)) {
                ++r.lost;
                continue;
            }
            const auto ahead = static_cast<std::uint16_t>(a - static_cast<std::uint16_t>(acked));
            if (ahead < 0x8000) acked += ahead;
            senderTimedOut = false;
            s.onDatagram(EncodedAck(a));
        }
    }
    r.outcome = s.result().outcome;
    r.got = rx.got;
    EXPECT_TRUE(r.got == content) << "the receiver got " << r.got.size() << " of " << content.size()
                                  << " bytes, or the wrong ones";
    return r;
}

// Every kind of receiver gets every byte, and at no point has the sender
// more blocks beyond the last ACK it heard than it granted: not after a
// gap, not when its timer resends, not when U-Boot ACKs every block out of
// order; every send is one run of consecutive blocks (the last block never
// goes alone out of turn). A lost window-ending ACK costs one timer resend
// of the window, and a receiver that says nothing about duplicates its own
// timeout; a gap the receiver reports inside a go-back's round costs no
// timeout; random loss neither stalls a transfer nor sets off a storm.
TEST(tftp_SenderWindow, NeverMoreInFlightThanGrantedWithEveryKindOfReceiver) {
    constexpr std::size_t kBlocks = 300;
    const Receiver::Kind kinds[] = {Receiver::OneAckPerGap, Receiver::AckEveryBlockPastAGap,
                                    Receiver::AckRepeatOfLastAcked, Receiver::AckDuplicatesToo};
    const char* kindNames[] = {"one ACK per gap", "an ACK per block past a gap", "re-ACKs its last ACK's block",
                               "ACKs every block out of order (U-Boot)"};
    struct Row {
        const char* what;
        std::uint16_t blk, window;
        double loss;             // random loss each way, seeded; 0: only the scripted drops
        std::uint16_t ackLost;   // this ACK is lost the first time, 0: none
        std::uint16_t blockLost; // this block is lost the first time, 0: none
        std::uint16_t resendLost = 0;  // this block is lost the second time it goes, 0: none
        int mostTimeouts = 1;          // sender timeouts at most, without random loss
    } rows[] = {
        {"window 8: the ACK of block 40 lost (a timer resend)", 16, 8, 0, 40, 0},
        {"window 4: the ACK of block 100 lost", 16, 4, 0, 100, 0},
        {"window 8: block 41 lost (a gap at the window's start)", 16, 8, 0, 0, 41},
        {"window 8: block 48 lost (the window's end)", 16, 8, 0, 0, 48},
        {"window 8: the last block lost", 16, 8, 0, 0, kBlocks},
        // The receiver reports the second gap as it reported the first: its
        // in-order point moved, so the report is news, and waiting for the
        // timer would cost a retransmission timeout for every such pair.
        {"window 8: block 41 lost, then 43 of the go-back (a gap inside its round)", 16, 8, 0, 0, 41, 43, 0},
        {"window 8: 0.5 % each way", 16, 8, 0.005, 0, 0},
        {"window 8: 5 % each way", 16, 8, 0.05, 0, 0},
        {"window 8: 20 % each way", 16, 8, 0.20, 0, 0},
        {"window 4: 5 % each way", 16, 4, 0.05, 0, 0},
        // Two blocks fill the 16 KiB read-ahead: the ring is two windows.
        {"8 KiB blocks, window 4: 5 % each way", 8192, 4, 0.05, 0, 0},
    };
    for (const auto& row : rows) {
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            for (unsigned seed = 1; seed <= (row.loss > 0 ? 20u : 1u); ++seed) {
                const std::string what = std::string(row.what) + ", " + kindNames[k] + ", seed " + std::to_string(seed);
                std::mt19937 random(seed);
                std::bernoulli_distribution lose(row.loss);
                bool ackDropped = false, blockDropped = false;
                int resendSeen = 0;
                auto drop = [&](bool toClient, int, std::uint16_t number) {
                    if (!toClient && number == row.ackLost && !ackDropped) return ackDropped = true;
                    if (toClient && number == row.blockLost && !blockDropped) return blockDropped = true;
                    if (toClient && row.resendLost != 0 && number == row.resendLost && ++resendSeen == 2) return true;
                    // The final ACK always arrives, so every run can end Completed.
                    if (!toClient && number == kBlocks) return false;
                    return row.loss > 0 && lose(random);
                };
                const auto r = Simulate(Receiver{kinds[k], row.window, row.blk}, Windowed(row.blk, row.window),
                                        kBlocks, drop);
                EXPECT_EQ(r.outcome, Outcome::Completed) << what;
                EXPECT_LE(r.mostInFlight, row.window) << what;
                EXPECT_TRUE(r.inOrder) << what << ": a send out of order";
                if (row.loss == 0) {
                    EXPECT_LE(r.timeouts, row.mostTimeouts) << what << ": sender timeouts";
                    EXPECT_LE(r.dataSent, static_cast<int>(kBlocks) + r.lost * row.window) << what;
                } else {
                    // Go-back-N resends what followed a loss, at most a
                    // window per loss or timeout.
                    EXPECT_LE(r.dataSent, static_cast<int>(kBlocks) + (r.lost + r.timeouts) * row.window) << what;
                    EXPECT_LE(r.timeouts, r.lost + 1) << what;
                }
            }
        }
    }
}

}  // namespace
