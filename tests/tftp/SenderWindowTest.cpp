// The sender's in-flight limit and its recovery from a lost window-ending
// ACK, through the fake port: exact sends for the limit's growth and
// shrinking, and scripted RFC 7440 receivers of each kind met in the field
// under scripted loss. Time moves only when a test moves it.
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

std::vector<std::uint8_t> AckBytes(std::uint16_t n) {
    std::vector<std::uint8_t> v;
    EncodeAck(v, n);
    return v;
}

std::vector<std::uint16_t> Blocks(const std::vector<std::vector<std::uint8_t>>& sent) {
    std::vector<std::uint16_t> out;
    for (const auto& d : sent) out.push_back(std::get<Data>(std::get<Packet>(Decode(d))).block);
    return out;
}

std::vector<std::uint16_t> Range(std::uint16_t first, std::uint16_t last) {
    std::vector<std::uint16_t> v;
    for (auto b = first; b <= last; ++b) v.push_back(b);
    return v;
}

Timing Quick() {
    Timing t;
    t.initial = milliseconds(100);
    t.ceiling = milliseconds(400);
    t.maxRetries = 3;
    return t;
}

Negotiation Windowed(std::uint16_t blk, std::uint16_t acknowledged, std::uint16_t asked) {
    Negotiation n{{{"windowsize", std::to_string(acknowledged)}}, {blk, acknowledged, 0, -1}};
    n.requestedWindow = asked;
    return n;
}

// Recovery at a fixed window (asked for what was acknowledged): a short
// ACK goes back to the gap once a round, and the timer resends the window
// and sends the next as a probe. Each step is what the sender sends on it.
TEST(tftp_SenderWindow, GapAndTimerAtAFixedWindow) {
    FakePort port;
    MemoryStream file(Pattern(8 * 200));
    Sender s(port, file, Mode::Octet, Windowed(8, 4, 4), Quick());
    s.start();
    port.take();
    port.advance(milliseconds(1));
    s.onDatagram(AckBytes(0));
    EXPECT_EQ(Blocks(port.take()), Range(1, 4));
    struct Step {
        const char* what;
        int ack;  // -1: the timer fires
        std::vector<std::uint16_t> sent;
    } steps[] = {
        {"in rhythm", 4, Range(5, 8)},
        {"in rhythm", 8, Range(9, 12)},
        {"a short ACK is a gap: from the gap", 9, Range(10, 13)},
        {"its duplicates in the same round change nothing", 9, {}},
        {"the resend's ACK", 13, Range(14, 17)},
        {"the timer: the window again, then the next as a probe", -1, Range(14, 21)},
        {"the probe was ACKed: the receiver had lost only an ACK", 21, Range(22, 25)},
    };
    for (const auto& step : steps) {
        port.advance(milliseconds(1));
        if (step.ack < 0) port.fire(s);
        else s.onDatagram(AckBytes(static_cast<std::uint16_t>(step.ack)));
        EXPECT_EQ(Blocks(port.take()), step.sent) << step.what;
    }
}

// The limit grows by half after each epoch that delivered over a tenth
// faster than the best, goes back to the best limit once one does not, is
// halved by a gap and never again reaches a limit that lost; memory and
// the asked window bound it. The receiver ACKs every acknowledged window
// and takes min(in flight, capacity) blocks a millisecond.
TEST(tftp_SenderWindow, LimitGrowsWhileItPaysAndStaysBelowALoss) {
    struct Row {
        const char* what;
        std::uint16_t blk, acknowledged, asked;
        std::uint64_t capacity;
        int gapAt;  // the ACK that reports a gap instead, 0: none
        std::uint64_t settled;
    } rows[] = {
        {"no faster with more in flight", 8, 4, 32, 4, 0, 4},
        {"faster up to 12 in flight: the first limit past it", 8, 4, 32, 12, 0, 13},
        {"faster with all: the asked window", 8, 4, 32, 100, 0, 32},
        {"a gap at 32: back to the best limit measured below it", 8, 4, 32, 100, 150, 28},
        {"asked what was acknowledged", 8, 4, 4, 100, 0, 4},
        {"no windowsize asked", 8, 4, 0, 100, 0, 4},
        {"512 KiB of 65464-byte blocks: 8", 65464, 3, 200, 100, 0, 8},
    };
    constexpr int kAcks = 200;
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(std::size_t{row.blk} * (kAcks * row.acknowledged + row.asked + 8)));
        Sender s(port, file, Mode::Octet, Windowed(row.blk, row.acknowledged, row.asked), Quick());
        s.start();
        port.take();
        port.advance(milliseconds(1));
        s.onDatagram(AckBytes(0));
        std::uint64_t acked = 0, sentUpTo = 0, inFlight = 0;
        for (int i = 1; i <= kAcks && s.phase() == Phase::Running; ++i) {
            for (auto b : Blocks(port.take())) sentUpTo = std::max<std::uint64_t>(sentUpTo, b);
            inFlight = sentUpTo - acked;
            port.advance(microseconds(1000 * row.acknowledged / std::max<std::uint64_t>(1, std::min(inFlight, row.capacity))));
            acked += i == row.gapAt ? 1 : row.acknowledged;  // a gap: the block after acked + 1 was lost
            s.onDatagram(AckBytes(static_cast<std::uint16_t>(acked)));
        }
        EXPECT_EQ(inFlight, row.settled) << row.what;
    }
}

// An RFC 7440 receiver as the field has them: it ACKs once it has a window
// of blocks in order since its last ACK, and the last block. Kinds differ in
// what they say about blocks out of order: fast_client and atftp ACK the
// first block past a gap with their last block in order and then stay
// quiet; some ACK every block past a gap; U-Boot ACKs every out-of-order
// block, duplicates included. None has a timer here, so a transfer that
// needs the receiver's timeout to go on stalls.
struct Receiver {
    enum Kind { OneAckPerGap, AckEveryBlockPastAGap, AckDuplicatesToo };
    Kind kind;
    std::uint64_t window;
    std::size_t blk;
    std::uint64_t have = 0;
    std::uint64_t sinceAck = 0;
    bool gapTold = false;
    bool done = false;
    std::string got;

    Receiver(Kind k, std::uint64_t w, std::size_t b) : kind(k), window(w), blk(b) {}

    std::vector<std::uint16_t> take(const Data& d) {
        if (done) return {};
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
        if (pastAGap && kind == OneAckPerGap && gapTold) return {};
        if (!pastAGap && kind != AckDuplicatesToo) return {};
        gapTold = true;
        return ack();
    }
    std::vector<std::uint16_t> ack() {
        sinceAck = 0;
        return {static_cast<std::uint16_t>(have)};
    }
};

struct Outcome_ {
    Outcome outcome;
    std::string got;
    int dataSent = 0, lost = 0, timeouts = 0;
};

// Runs a download of `blocks` blocks through the fake port: 0.5 ms each way,
// the sender's datagrams and the receiver's ACKs dropped where drop says
// (toClient, the nth datagram that way, and the block or ACK number).
Outcome_ Simulate(Receiver rx, const Negotiation& negotiation, std::size_t blocks,
                  const std::function<bool(bool toClient, int nth, std::uint16_t number)>& drop) {
    FakePort port;
    const std::string content = Pattern(rx.blk * blocks - 1);
    MemoryStream file(content);
    Sender s(port, file, Mode::Octet, negotiation, Quick());
    Outcome_ r;
    int nthData = 0, nthAck = 0;
    s.start();
    port.take();
    port.advance(milliseconds(1));
    s.onDatagram(AckBytes(0));
    for (int step = 0; step < 20000 && s.phase() == Phase::Running; ++step) {
        auto out = port.take();
        if (out.empty()) {  // both sides wait: only the sender has a timer here
            ++r.timeouts;
            port.fire(s);
            continue;
        }
        port.advance(microseconds(500));
        std::vector<std::uint16_t> acks;
        for (const auto& d : out) {
            const auto packet = std::get<Packet>(Decode(d));
            const auto& data = std::get<Data>(packet);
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
            s.onDatagram(AckBytes(a));
        }
    }
    r.outcome = s.result().outcome;
    r.got = rx.got;
    EXPECT_TRUE(r.got == content) << "the receiver got " << r.got.size() << " of " << content.size()
                                  << " bytes, or the wrong ones";
    return r;
}

// A lost window-ending ACK used to cost the receiver's own timeout with
// receivers that drop duplicates silently: the sender's timer resent a
// window the receiver had. Every kind of receiver now goes on after the
// sender's timer, with the window and its loss-free count of datagrams
// as the only extra cost; random loss neither stalls a transfer nor sets
// off a storm.
TEST(tftp_SenderWindow, EveryKindOfReceiverRecoversALostWindowEndingAck) {
    constexpr std::size_t kBlocks = 300;
    const Receiver::Kind kinds[] = {Receiver::OneAckPerGap, Receiver::AckEveryBlockPastAGap,
                                    Receiver::AckDuplicatesToo};
    const char* kindNames[] = {"one ACK per gap", "an ACK per block past a gap", "ACKs duplicates too"};
    struct Row {
        const char* what;
        std::uint16_t blk, acknowledged, asked;
        double loss;          // random loss each way, seeded; 0: only the scripted drop
        std::uint16_t ackLost;  // this ACK is lost the first time, 0: none
    } rows[] = {
        {"window 8: the ACK of block 40 lost", 16, 8, 8, 0, 40},
        {"window 4 asked 32: the ACK of block 100 lost", 16, 4, 32, 0, 100},
        {"window 8: 0.5 % each way", 16, 8, 8, 0.005, 0},
        {"window 8: 5 % each way", 16, 8, 8, 0.05, 0},
        {"window 4 asked 32: 5 % each way", 16, 4, 32, 0.05, 0},
        // Two blocks fill the 16 KiB read-ahead: the ring starts at two
        // windows and grows, blocks held, as the limit does.
        {"8 KiB blocks, window 4 asked 32: 5 % each way", 8192, 4, 32, 0.05, 0},
    };
    for (const auto& row : rows) {
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            for (unsigned seed = 1; seed <= (row.loss > 0 ? 20u : 1u); ++seed) {
                const std::string what = std::string(row.what) + ", " + kindNames[k] + ", seed " + std::to_string(seed);
                std::mt19937 random(seed);
                std::bernoulli_distribution lose(row.loss);
                bool ackDropped = false;
                auto drop = [&](bool toClient, int, std::uint16_t number) {
                    if (!toClient && number == row.ackLost && !ackDropped) return ackDropped = true;
                    // The final ACK always arrives, so every run can end Completed.
                    if (!toClient && number == kBlocks) return false;
                    return row.loss > 0 && lose(random);
                };
                const auto r = Simulate(Receiver{kinds[k], row.acknowledged, row.blk},
                                        Windowed(row.blk, row.acknowledged, row.asked), kBlocks, drop);
                EXPECT_EQ(r.outcome, Outcome::Completed) << what;
                if (row.loss == 0) {
                    // Pipelined, a later ACK may stand in for the lost one.
                    EXPECT_LE(r.timeouts, 1) << what << ": at most one sender timeout, no receiver's";
                    EXPECT_LE(r.dataSent, static_cast<int>(kBlocks + row.acknowledged)) << what;
                } else {
                    // Go-back-N resends what followed a loss, at most a
                    // limit's worth per loss (and the probe per timeout).
                    EXPECT_LE(r.dataSent, static_cast<int>(kBlocks) + (r.lost + r.timeouts) * 2 * row.asked) << what;
                    EXPECT_LE(r.timeouts, r.lost + 1) << what;
                }
            }
        }
    }
}

}  // namespace
