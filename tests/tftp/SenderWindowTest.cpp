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

Negotiation Windowed(std::uint16_t blk, std::uint16_t acknowledged, std::uint16_t asked) {
    Negotiation n{{{"windowsize", std::to_string(acknowledged)}}, {blk, acknowledged, 0, -1}};
    n.requestedWindow = asked;
    return n;
}

// The limit starts at the acknowledged window, doubles each round while
// nothing is lost, stops at what the client asked for, halves on a gap and
// drops back to the acknowledged window on a timeout, and never again
// reaches a limit that lost. The receiver ACKs
// every 4 blocks; each step is what the sender sends on the event.
TEST(tftp_SenderWindow, LimitGrowsToTheAskedWindowAndShrinksOnLoss) {
    FakePort port;
    MemoryStream file(Pattern(8 * 200));
    Sender s(port, file, Mode::Octet, Windowed(8, 4, 16), QuickTiming());
    s.start();
    port.take();
    port.advance(milliseconds(1));
    s.onDatagram(EncodedAck(0));
    EXPECT_EQ(Blocks(port.take()), Range(1, 4)) << "first the acknowledged window";
    struct Step {
        const char* what;
        int ack;  // -1: the timer fires
        std::vector<std::uint16_t> sent;
    } steps[] = {
        {"slow start: 4 more", 4, Range(5, 12)},
        {"8 in flight, 12 allowed", 8, Range(13, 20)},
        {"16 allowed", 12, Range(21, 28)},
        {"the asked window caps the limit", 16, Range(29, 32)},
        {"in rhythm: an ACK of a whole window slides", 20, Range(33, 36)},
        {"the timer: the acknowledged window again, then a window of new blocks", -1,
         {21, 22, 23, 24, 37, 38, 39, 40}},
        {"the probe was ACKed (only ACKs were lost): slow start up to half the old limit", 40, Range(41, 48)},
        {"then one block more per round trip", 44, Range(49, 52)},
        {"a short ACK is a gap: half the limit, from the gap", 45, Range(46, 49)},
        {"duplicates of the gap ACK in the same round change nothing", 45, {}},
        {"the resend's ACK: the limit grows again (4 → 5)", 49, Range(50, 54)},
        {"5", 53, Range(55, 58)},
        {"6", 57, Range(59, 63)},
        {"7", 61, Range(64, 68)},
        {"7", 65, Range(69, 72)},
        {"no more: the gap came at 8", 69, Range(73, 76)},
    };
    for (const auto& step : steps) {
        port.advance(milliseconds(1));
        if (step.ack < 0) port.fire(s);
        else s.onDatagram(EncodedAck(static_cast<std::uint16_t>(step.ack)));
        EXPECT_EQ(Blocks(port.take()), step.sent) << step.what;
    }
    EXPECT_EQ(s.phase(), Phase::Running);
}

// A client that asked for no more than it got, or lock-step, sees the fixed
// window it asked for; memory bounds the limit in bytes.
TEST(tftp_SenderWindow, LimitStaysPutWithoutRoomToGrow) {
    struct Row {
        const char* what;
        std::uint16_t blk, acknowledged, asked;
        std::size_t expectedInFlight;
    } rows[] = {
        {"asked what was acknowledged", 8, 4, 4, 4},
        {"no windowsize asked", 8, 4, 0, 4},
        {"512 KiB of 65464-byte blocks: 8", 65464, 3, 200, 8},
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(std::size_t{row.blk} * 200));
        Sender s(port, file, Mode::Octet, Windowed(row.blk, row.acknowledged, row.asked), QuickTiming());
        s.start();
        port.take();
        s.onDatagram(EncodedAck(0));
        std::uint16_t acked = 0, sentUpTo = 0;
        std::size_t most = 0;
        for (int round = 0; round < 40; ++round) {
            for (auto b : Blocks(port.take())) sentUpTo = std::max(sentUpTo, b);
            most = std::max<std::size_t>(most, sentUpTo - acked);
            acked = static_cast<std::uint16_t>(acked + row.acknowledged);
            port.advance(milliseconds(1));
            s.onDatagram(EncodedAck(acked));
        }
        EXPECT_EQ(most, row.expectedInFlight) << row.what;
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
    Sender s(port, file, Mode::Octet, negotiation, QuickTiming());
    Outcome_ r;
    int nthData = 0, nthAck = 0;
    s.start();
    port.take();
    port.advance(milliseconds(1));
    s.onDatagram(EncodedAck(0));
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
            s.onDatagram(EncodedAck(a));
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
