// The transfer state machines driven through a fake port: every packet they
// send is recorded, time moves only when the test fires the timer.
#include <gtest/gtest.h>

#include "tests/support/FakePort.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"

using namespace tftp;
using namespace tests;
using namespace std::string_literals;

namespace {

std::vector<std::uint8_t> AckBytes(std::uint16_t n) {
    std::vector<std::uint8_t> v;
    EncodeAck(v, n);
    return v;
}

std::vector<std::uint8_t> DataBytes(std::uint16_t n, const std::string& payload) {
    std::vector<std::uint8_t> v;
    EncodeData(v, n, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    return v;
}

std::vector<std::uint8_t> ErrorBytes(ErrorCode code, const std::string& text) {
    std::vector<std::uint8_t> v;
    EncodeError(v, code, text);
    return v;
}

// "DATA n (len)", "ACK n", "ERROR c", "OACK" for readable expectations.
std::string Describe(const std::vector<std::uint8_t>& d) {
    auto r = Decode(d);
    if (std::holds_alternative<DecodeError>(r)) return "garbage";
    const auto& p = std::get<Packet>(r);
    if (auto* x = std::get_if<Data>(&p)) return "DATA " + std::to_string(x->block) + " (" + std::to_string(x->payload.size()) + ")";
    if (auto* x = std::get_if<Ack>(&p)) return "ACK " + std::to_string(x->block);
    if (auto* x = std::get_if<ErrorPacket>(&p)) return "ERROR " + std::to_string(x->code);
    if (std::holds_alternative<Oack>(p)) return "OACK";
    return "request";
}

std::vector<std::string> Describe(const std::vector<std::vector<std::uint8_t>>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(Describe(d));
    return out;
}

using V = std::vector<std::string>;

Timing Quick() {
    Timing t;
    t.initial = std::chrono::milliseconds(100);
    t.ceiling = std::chrono::milliseconds(400);
    t.maxRetries = 3;
    return t;
}

TransferParams Params(std::uint16_t blk, std::uint16_t win = 1) { return {blk, win, 0, -1}; }

TEST(tftp_Sender, LockStepLostAckResendsAndDuplicateAckDoesNot) {
    FakePort port;
    MemoryStream file(Pattern(20));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, Quick());
    s.start();
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)"}));
    s.onTimer();  // ACK 1 lost
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)"}));
    EXPECT_EQ(port.lastTimeout, std::chrono::milliseconds(200)) << "backoff doubles";
    s.onDatagram(AckBytes(1));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 2 (8)"}));
    s.onDatagram(AckBytes(1));  // the delayed first ACK 1 arrives late
    EXPECT_TRUE(port.take().empty()) << "sorcerer's apprentice: no resend on a duplicate ACK";
    s.onDatagram(AckBytes(2));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 3 (4)"}));
    s.onDatagram(AckBytes(3));
    EXPECT_EQ(s.phase(), Phase::Ended);
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, 20u);
    EXPECT_EQ(s.result().blocks, 3u);
}

TEST(tftp_Sender, ExactMultipleEndsWithAnEmptyBlock) {
    FakePort port;
    MemoryStream file(Pattern(16));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, Quick());
    s.start();
    s.onDatagram(AckBytes(1));
    s.onDatagram(AckBytes(2));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)", "DATA 2 (8)", "DATA 3 (0)"}));
    s.onDatagram(AckBytes(3));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
}

TEST(tftp_Sender, WindowGoesBackToTheLastAcknowledgedBlock) {
    FakePort port;
    MemoryStream file(Pattern(8 * 10 + 3));  // 11 blocks
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, Quick());
    s.start();
    EXPECT_EQ(Describe(port.take()), (V{"OACK"}));
    s.onDatagram(AckBytes(0));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)", "DATA 2 (8)", "DATA 3 (8)", "DATA 4 (8)"}));
    EXPECT_EQ(port.batches, 1) << "a window goes out as one batch";
    s.onDatagram(AckBytes(2));  // block 3 was lost: resend from 3
    EXPECT_EQ(Describe(port.take()), (V{"DATA 3 (8)", "DATA 4 (8)", "DATA 5 (8)", "DATA 6 (8)"}));
    s.onDatagram(AckBytes(6));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 7 (8)", "DATA 8 (8)", "DATA 9 (8)", "DATA 10 (8)"}));
    s.onTimer();  // the whole window or its ACK was lost
    EXPECT_EQ(Describe(port.take()), (V{"DATA 7 (8)", "DATA 8 (8)", "DATA 9 (8)", "DATA 10 (8)"}));
    s.onDatagram(AckBytes(10));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 11 (3)"}));
    s.onDatagram(AckBytes(11));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, 83u);
    EXPECT_EQ(file.reads, 2) << "the payload came in one read, and one more found the end";
}

TEST(tftp_Sender, LockStepReadsAheadInsteadOfOnceABlock) {
    FakePort port;
    MemoryStream file(Pattern(512 * 100));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
    s.start();
    for (std::uint16_t b = 1; b <= 101; ++b) {
        ASSERT_EQ(Describe(port.take()), (V{b <= 100 ? "DATA " + std::to_string(b) + " (512)" : "DATA 101 (0)"}));
        s.onDatagram(AckBytes(b));
    }
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    // The next blocks are read while the last held one is in flight, so a
    // refill of the 32-slot ring comes in at most two pieces around it.
    EXPECT_LE(file.reads, 8) << "about 16 blocks a read, not one a block";
}

TEST(tftp_Sender, BlockNumbersRollOverToZero) {
    FakePort port;
    const std::size_t blocks = 65537;  // numbers 1..65535, 0, 1
    MemoryStream file(Pattern(blocks * 8 - 1));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, Quick());
    s.start();
    for (std::size_t seq = 1; seq <= blocks; ++seq) {
        const auto sent = port.take();
        ASSERT_EQ(sent.size(), 1u);
        const auto decoded = Decode(sent[0]);
        const auto& d = std::get<Data>(std::get<Packet>(decoded));
        ASSERT_EQ(d.block, static_cast<std::uint16_t>(seq & 0xFFFF));
        s.onDatagram(AckBytes(d.block));
    }
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, blocks * 8 - 1);
}

TEST(tftp_Sender, RetryLimitEndsWithAnError) {
    FakePort port;
    MemoryStream file(Pattern(100));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
    s.start();
    for (int i = 0; i < 3; ++i) s.onTimer();
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (100)", "DATA 1 (100)", "DATA 1 (100)", "DATA 1 (100)"}));
    EXPECT_EQ(port.lastTimeout, std::chrono::milliseconds(400)) << "backoff stops at the ceiling";
    s.onTimer();
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::TimedOut);
    EXPECT_FALSE(port.armed);
}

TEST(tftp_Sender, TsizeProbeIsNotAFault) {
    FakePort port;
    MemoryStream file(Pattern(1000));
    Sender s(port, file, Mode::Octet, Negotiation{{{"tsize", "1000"}}, Params(512)}, Quick());
    s.start();
    s.onDatagram(ErrorBytes(ErrorCode::OptionRefused, "User aborted the transfer"));
    EXPECT_EQ(s.result().outcome, Outcome::Probe);
    EXPECT_TRUE(s.result().ok());
    EXPECT_TRUE(port.take().size() == 1) << "only the OACK; an ERROR is never answered";
}

TEST(tftp_Sender, PeerErrorAndIllegalPacketsEndTheTransfer) {
    {
        FakePort port;
        MemoryStream file(Pattern(1000));
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
        s.start();
        s.onDatagram(ErrorBytes(ErrorCode::DiskFull, "client disk full"));
        EXPECT_EQ(s.result().outcome, Outcome::PeerError);
        EXPECT_EQ(s.result().received.code, 3);
    }
    {
        FakePort port;
        MemoryStream file(Pattern(1000));
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
        s.start();
        port.take();
        s.onDatagram(std::vector<std::uint8_t>{0, 4, 0});  // malformed: dropped
        EXPECT_EQ(s.phase(), Phase::Running);
        s.onDatagram(DataBytes(1, "x"));  // wrong direction
        EXPECT_EQ(Describe(port.take()), (V{"ERROR 4"}));
        EXPECT_EQ(s.result().outcome, Outcome::LocalError);
    }
}

class FailingReadStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    std::int64_t Read(void*, std::int64_t) override {
        throw EReadError("read failed: I/O error", std::make_error_code(std::errc::io_error));
    }
};

TEST(tftp_Sender, ReadFailureTellsTheClient) {
    FakePort port;
    FailingReadStream file("abc");
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
    s.start();
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::LocalError);
    EXPECT_NE(s.result().detail.find("I/O error"), std::string::npos);
}

// Records how many datagrams had gone out when each read happened, and
// fails every read from failFrom bytes on.
class WatchedStream : public MemoryStream {
public:
    WatchedStream(std::string data, const FakePort& port) : MemoryStream(std::move(data)), port_(port) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        sentAtRead.push_back(port_.sent.size());
        if (failFrom >= 0 && Position() >= failFrom)
            throw EReadError("read failed: I/O error", std::make_error_code(std::errc::io_error));
        return MemoryStream::Read(buffer, std::min<std::int64_t>(count, failFrom < 0 ? count : failFrom - Position()));
    }
    std::vector<std::size_t> sentAtRead;
    std::int64_t failFrom = -1;

private:
    const FakePort& port_;
};

TEST(tftp_Sender, NextWindowIsReadWhileTheClientAnswers) {
    constexpr std::size_t blk = 8192;  // big blocks: the ring is two windows, not the 16 KiB read-ahead
    FakePort port;
    WatchedStream file(Pattern(blk * 10 + 1), port);  // 11 blocks
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(blk, 3)}, Quick());
    s.start();
    port.take();
    s.onDatagram(AckBytes(0));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8192)", "DATA 2 (8192)", "DATA 3 (8192)"}));
    file.sentAtRead.clear();
    s.onDatagram(AckBytes(3));
    EXPECT_EQ(Describe(port.sent), (V{"DATA 4 (8192)", "DATA 5 (8192)", "DATA 6 (8192)"}))
        << "blocks 4-6 were read before ACK 3 came";
    ASSERT_FALSE(file.sentAtRead.empty()) << "the window after 4-6 is read ahead";
    EXPECT_EQ(file.sentAtRead.front(), 3u) << "and only once 4-6 are out";
    port.take();
    s.onDatagram(AckBytes(5));  // block 6 lost: go back to it
    EXPECT_EQ(Describe(port.take()), (V{"DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)"}));
    s.onTimer();
    EXPECT_EQ(Describe(port.take()), (V{"DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)"}));
    s.onDatagram(AckBytes(8));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 9 (8192)", "DATA 10 (8192)", "DATA 11 (1)"}));
    s.onDatagram(AckBytes(11));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, blk * 10 + 1);
}

TEST(tftp_Sender, ReadAheadFailureStillDeliversTheBlocksBeforeIt) {
    constexpr std::size_t blk = 8192;
    FakePort port;
    WatchedStream file(Pattern(blk * 20), port);
    file.failFrom = blk * 9;  // blocks 1-9 readable (the ring holds 6), block 10 on fails
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(blk, 3)}, Quick());
    s.start();
    port.take();
    s.onDatagram(AckBytes(0));
    s.onDatagram(AckBytes(3));
    s.onDatagram(AckBytes(6));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8192)", "DATA 2 (8192)", "DATA 3 (8192)", "DATA 4 (8192)",
                                         "DATA 5 (8192)", "DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)",
                                         "DATA 9 (8192)"}));
    EXPECT_EQ(s.phase(), Phase::Running) << "the failed read ahead waits until its blocks are due";
    s.onDatagram(AckBytes(9));
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::LocalError);
    EXPECT_NE(s.result().detail.find("I/O error"), std::string::npos);
}

TEST(tftp_Sender, NetasciiConvertsAcrossBlocks) {
    FakePort port;
    MemoryStream file("ab\ncd\r");  // wire: a b CR LF c d CR NUL
    Sender s(port, file, Mode::Netascii, Negotiation{{}, Params(3)}, Quick());
    s.start();
    s.onDatagram(AckBytes(1));
    s.onDatagram(AckBytes(2));
    const auto sent = port.take();
    ASSERT_EQ(sent.size(), 3u);
    std::string wire;
    for (const auto& d : sent) wire.append(d.begin() + 4, d.end());
    EXPECT_EQ(wire, "ab\r\ncd\r\0"s);
    s.onDatagram(AckBytes(3));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
}

TEST(tftp_Receiver, LockStepWithLostAckAndCommitBeforeLastAck) {
    FakePort port;
    MemoryStream file;
    Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, Quick());
    r.start();
    EXPECT_EQ(Describe(port.take()), (V{"ACK 0"}));
    r.onDatagram(DataBytes(1, "abcd"));
    EXPECT_EQ(Describe(port.take()), (V{"ACK 1"}));
    r.onDatagram(DataBytes(1, "abcd"));  // our ACK 1 was lost
    EXPECT_EQ(Describe(port.take()), (V{"ACK 1"}));
    r.onDatagram(DataBytes(3, "zzzz"));  // from the future: a gap
    EXPECT_EQ(Describe(port.take()), (V{"ACK 1"}));
    EXPECT_FALSE(file.committed);
    r.onDatagram(DataBytes(2, "ef"));
    EXPECT_TRUE(file.committed);
    EXPECT_EQ(Describe(port.take()), (V{"ACK 2"}));
    EXPECT_EQ(file.data(), "abcdef");
    EXPECT_EQ(r.phase(), Phase::Lingering);
    EXPECT_EQ(r.result().outcome, Outcome::Completed);
    r.onDatagram(DataBytes(2, "ef"));  // the client missed the last ACK
    EXPECT_EQ(Describe(port.take()), (V{"ACK 2"}));
    EXPECT_EQ(file.data(), "abcdef") << "a repeat is not written twice";
    r.onTimer();
    EXPECT_EQ(r.phase(), Phase::Ended);
}

TEST(tftp_Receiver, DallyOutlastsTheClientsRetransmissionInterval) {
    // A lost last ACK is only recovered if the socket is still there when
    // the client resends its last block: after its own timeout, not ours.
    struct Row {
        std::uint16_t clientTimeout;
        std::chrono::milliseconds dally, expected;
    } rows[] = {
        {0, std::chrono::milliseconds(10000), std::chrono::milliseconds(10000)},  // no timeout option: the server's dally
        {5, std::chrono::milliseconds(2000), std::chrono::milliseconds(10000)},   // curl's timeout=5: twice that
        {1, std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)},    // never shorter than the server's
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file;
        Timing t = Quick();
        t.dally = row.dally;
        TransferParams p = Params(4);
        p.timeoutSeconds = row.clientTimeout;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, p}, t);
        r.start();
        r.onDatagram(DataBytes(1, "ab"));
        ASSERT_EQ(r.phase(), Phase::Lingering);
        EXPECT_EQ(port.lastTimeout, row.expected) << "client timeout " << row.clientTimeout;
    }
}

TEST(tftp_Receiver, WindowAcksEachWindowAndAsksForResendFromAGap) {
    FakePort port;
    MemoryStream file;
    Receiver r(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(2, 3)}, Quick());
    r.start();
    EXPECT_EQ(Describe(port.take()), (V{"OACK"}));
    r.onDatagram(DataBytes(1, "aa"));
    r.onDatagram(DataBytes(2, "bb"));
    EXPECT_TRUE(port.take().empty());
    r.onDatagram(DataBytes(3, "cc"));
    EXPECT_EQ(Describe(port.take()), (V{"ACK 3"}));
    r.onDatagram(DataBytes(5, "ee"));  // 4 lost
    r.onDatagram(DataBytes(6, "ff"));
    EXPECT_EQ(Describe(port.take()), (V{"ACK 3"})) << "one ACK per gap";
    r.onDatagram(DataBytes(4, "dd"));
    r.onDatagram(DataBytes(5, "ee"));
    r.onDatagram(DataBytes(6, "f"));
    EXPECT_EQ(Describe(port.take()), (V{"ACK 6"}));
    EXPECT_EQ(file.data(), "aabbccddeef");
}

TEST(tftp_Receiver, RolloverAndRetryLimit) {
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(1)}, Quick());
        r.start();
        for (std::uint32_t seq = 1; seq <= 65537; ++seq) r.onDatagram(DataBytes(static_cast<std::uint16_t>(seq), "x"));
        r.onDatagram(DataBytes(static_cast<std::uint16_t>(65538), ""));
        EXPECT_EQ(r.result().outcome, Outcome::Completed);
        EXPECT_EQ(file.data().size(), 65537u);
        EXPECT_EQ(Describe(port.sent.back()), "ACK 2");
    }
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
        r.start();
        for (int i = 0; i < 4; ++i) r.onTimer();
        EXPECT_EQ(Describe(port.take()), (V{"ACK 0", "ACK 0", "ACK 0", "ACK 0", "ERROR 0"}));
        EXPECT_EQ(r.result().outcome, Outcome::TimedOut);
    }
}

TEST(tftp_Receiver, DiskFullGivesError3UpFrontOrMidway) {
    {
        FakePort port;
        MemoryStream file;
        file.capacity = 1000;
        auto params = Params(512);
        params.transferSize = 5000;
        Receiver r(port, file, Mode::Octet, Negotiation{{{"tsize", "5000"}}, params}, Quick());
        r.start();
        EXPECT_EQ(Describe(port.take()), (V{"ERROR 3"}));
        EXPECT_EQ(r.result().outcome, Outcome::LocalError);
        EXPECT_EQ(file.preallocated, 5000);
    }
    {
        // A long upload finds the disk full when its buffer is written, and
        // ends there rather than at the last block.
        FakePort port;
        MemoryStream file;
        file.failWriteAfter = 1000;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
        r.start();
        const std::string block(512, 'x');
        int sent = 0;
        while (r.phase() == Phase::Running && sent < 1000) r.onDatagram(DataBytes(static_cast<std::uint16_t>(++sent), block));
        EXPECT_LT(sent, 1000);
        EXPECT_EQ(Describe(port.sent.back()), "ERROR 3");
    }
    {
        FakePort port;
        MemoryStream file;
        file.failWriteAfter = 6;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, Quick());
        r.start();
        r.onDatagram(DataBytes(1, "abcd"));
        r.onDatagram(DataBytes(2, "efgh"));
        r.onDatagram(DataBytes(3, "ij"));
        EXPECT_EQ(Describe(port.take()), (V{"ACK 0", "ACK 1", "ACK 2", "ERROR 3"}))
            << "the write fails before the last ACK, so the client hears of it";
        EXPECT_FALSE(file.committed);
        EXPECT_EQ(r.result().outcome, Outcome::LocalError);
    }
}

TEST(tftp_Receiver, OversizedBlockAndNetascii) {
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, Quick());
        r.start();
        r.onDatagram(DataBytes(1, "abcde"));
        EXPECT_EQ(Describe(port.sent.back()), "ERROR 4");
    }
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Netascii, Negotiation{{}, Params(3)}, Quick());
        r.start();
        r.onDatagram(DataBytes(1, "ab\r"));
        r.onDatagram(DataBytes(2, "\ncd"));
        r.onDatagram(DataBytes(3, "\r\0"s));
        EXPECT_EQ(file.data(), "ab\ncd\r");
        EXPECT_EQ(r.result().outcome, Outcome::Completed);
    }
}

TEST(tftp_Transfer, AbortTellsThePeer) {
    FakePort port;
    MemoryStream file(Pattern(5000));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, Quick());
    s.start();
    port.take();
    s.abort({ErrorCode::NotDefined, "Server shutting down"});
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::Aborted);
    s.abort({ErrorCode::NotDefined, "again"});
    EXPECT_TRUE(port.take().empty()) << "abort is idempotent";
}

}  // namespace
