// The transfer state machines driven through a fake port: every packet they
// send is recorded, time moves only when the test fires the timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/FakePort.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"

using namespace tftp;
using namespace tests;
using namespace std::string_literals;

namespace {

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

TransferParams Params(std::uint16_t blk, std::uint16_t win = 1) { return {blk, win, 0, -1}; }

// Starts a windowsize-4 download and answers its first window: ACK 0 and
// ACK 4, each `roundTrip` after what it answers.
void StartAndAckFirstWindow(FakePort& port, Sender& s, std::chrono::milliseconds roundTrip) {
    s.start();
    port.advance(roundTrip);
    s.onDatagram(EncodedAck(0));
    port.advance(roundTrip);
    s.onDatagram(EncodedAck(4));
}

TEST(tftp_Sender, LockStepLostAckResendsAndDuplicateAckDoesNot) {
    FakePort port;
    MemoryStream file(Pattern(20));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, QuickTiming());
    s.start();
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)"}));
    port.fire(s);  // ACK 1 lost
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)"}));
    EXPECT_EQ(port.lastTimeout, std::chrono::milliseconds(200)) << "backoff doubles";
    s.onDatagram(EncodedAck(1));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 2 (8)"}));
    s.onDatagram(EncodedAck(1));  // the delayed first ACK 1 arrives late
    EXPECT_TRUE(port.take().empty()) << "sorcerer's apprentice: no resend on a duplicate ACK";
    s.onDatagram(EncodedAck(2));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 3 (4)"}));
    s.onDatagram(EncodedAck(3));
    EXPECT_EQ(s.phase(), Phase::Ended);
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, 20u);
    EXPECT_EQ(s.result().blocks, 3u);
}

TEST(tftp_Sender, ExactMultipleEndsWithAnEmptyBlock) {
    FakePort port;
    MemoryStream file(Pattern(16));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, QuickTiming());
    s.start();
    s.onDatagram(EncodedAck(1));
    s.onDatagram(EncodedAck(2));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)", "DATA 2 (8)", "DATA 3 (0)"}));
    s.onDatagram(EncodedAck(3));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
}

TEST(tftp_Sender, WindowGoesBackToTheLastAcknowledgedBlock) {
    FakePort port;
    MemoryStream file(Pattern(8 * 10 + 3));  // 11 blocks
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
    s.start();
    EXPECT_EQ(Describe(port.take()), (V{"OACK"}));
    s.onDatagram(EncodedAck(0));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8)", "DATA 2 (8)", "DATA 3 (8)", "DATA 4 (8)"}));
    EXPECT_EQ(port.batches, 1) << "a window goes out as one batch";
    s.onDatagram(EncodedAck(2));  // block 3 was lost: resend from 3
    EXPECT_EQ(Describe(port.take()), (V{"DATA 3 (8)", "DATA 4 (8)", "DATA 5 (8)", "DATA 6 (8)"}));
    s.onDatagram(EncodedAck(6));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 7 (8)", "DATA 8 (8)", "DATA 9 (8)", "DATA 10 (8)"}));
    port.fire(s);  // the whole window or its ACK was lost
    EXPECT_EQ(Describe(port.take()), (V{"DATA 7 (8)", "DATA 8 (8)", "DATA 9 (8)", "DATA 10 (8)"}))
        << "the window again, and nothing beyond it";
    s.onDatagram(EncodedAck(10));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 11 (3)"}));
    s.onDatagram(EncodedAck(11));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, 83u);
    EXPECT_EQ(file.reads, 2) << "the payload came in one read, and one more found the end";
}

TEST(tftp_Sender, LockStepReadsAheadInsteadOfOnceABlock) {
    FakePort port;
    MemoryStream file(Pattern(512 * 100));
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
    s.start();
    for (std::uint16_t b = 1; b <= 101; ++b) {
        ASSERT_EQ(Describe(port.take()), (V{b <= 100 ? "DATA " + std::to_string(b) + " (512)" : "DATA 101 (0)"}));
        s.onDatagram(EncodedAck(b));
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
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, QuickTiming());
    s.start();
    for (std::size_t seq = 1; seq <= blocks; ++seq) {
        const auto sent = port.take();
        ASSERT_EQ(sent.size(), 1u);
        const auto decoded = Decode(sent[0]);
        const auto& d = std::get<Data>(std::get<Packet>(decoded));
        ASSERT_EQ(d.block, static_cast<std::uint16_t>(seq & 0xFFFF));
        s.onDatagram(EncodedAck(d.block));
    }
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, blocks * 8 - 1);
}

TEST(tftp_Sender, TsizeProbeIsNotAFault) {
    FakePort port;
    MemoryStream file(Pattern(1000));
    Sender s(port, file, Mode::Octet, Negotiation{{{"tsize", "1000"}}, Params(512)}, QuickTiming());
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
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
        s.start();
        s.onDatagram(ErrorBytes(ErrorCode::DiskFull, "client disk full"));
        EXPECT_EQ(s.result().outcome, Outcome::PeerError);
        EXPECT_EQ(s.result().received.code, 3);
    }
    {
        FakePort port;
        MemoryStream file(Pattern(1000));
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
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
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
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
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(blk, 3)}, QuickTiming());
    s.start();
    port.take();
    s.onDatagram(EncodedAck(0));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8192)", "DATA 2 (8192)", "DATA 3 (8192)"}));
    file.sentAtRead.clear();
    s.onDatagram(EncodedAck(3));
    EXPECT_EQ(Describe(port.sent), (V{"DATA 4 (8192)", "DATA 5 (8192)", "DATA 6 (8192)"}))
        << "blocks 4-6 were read before ACK 3 came";
    ASSERT_FALSE(file.sentAtRead.empty()) << "the window after 4-6 is read ahead";
    EXPECT_EQ(file.sentAtRead.front(), 3u) << "and only once 4-6 are out";
    port.take();
    s.onDatagram(EncodedAck(5));  // block 6 lost: go back to it
    EXPECT_EQ(Describe(port.take()), (V{"DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)"}));
    port.fire(s);  // the window again, never more
    EXPECT_EQ(Describe(port.take()), (V{"DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)"}));
    s.onDatagram(EncodedAck(8));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 9 (8192)", "DATA 10 (8192)", "DATA 11 (1)"}));
    s.onDatagram(EncodedAck(11));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
    EXPECT_EQ(s.result().bytes, blk * 10 + 1);
}

TEST(tftp_Sender, ReadAheadFailureStillDeliversTheBlocksBeforeIt) {
    constexpr std::size_t blk = 8192;
    FakePort port;
    WatchedStream file(Pattern(blk * 20), port);
    file.failFrom = blk * 9;  // blocks 1-9 readable (the ring holds 6), block 10 on fails
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(blk, 3)}, QuickTiming());
    s.start();
    port.take();
    s.onDatagram(EncodedAck(0));
    s.onDatagram(EncodedAck(3));
    s.onDatagram(EncodedAck(6));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (8192)", "DATA 2 (8192)", "DATA 3 (8192)", "DATA 4 (8192)",
                                         "DATA 5 (8192)", "DATA 6 (8192)", "DATA 7 (8192)", "DATA 8 (8192)",
                                         "DATA 9 (8192)"}));
    EXPECT_EQ(s.phase(), Phase::Running) << "the failed read ahead waits until its blocks are due";
    s.onDatagram(EncodedAck(9));
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::LocalError);
    EXPECT_NE(s.result().detail.find("I/O error"), std::string::npos);
}

TEST(tftp_Sender, NetasciiConvertsAcrossBlocks) {
    FakePort port;
    MemoryStream file("ab\ncd\r");  // wire: a b CR LF c d CR NUL
    Sender s(port, file, Mode::Netascii, Negotiation{{}, Params(3)}, QuickTiming());
    s.start();
    s.onDatagram(EncodedAck(1));
    s.onDatagram(EncodedAck(2));
    const auto sent = port.take();
    ASSERT_EQ(sent.size(), 3u);
    std::string wire;
    for (const auto& d : sent) wire.append(d.begin() + 4, d.end());
    EXPECT_EQ(wire, "ab\r\ncd\r\0"s);
    s.onDatagram(EncodedAck(3));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
}

TEST(tftp_Receiver, LockStepWithLostAckAndCommitBeforeLastAck) {
    FakePort port;
    MemoryStream file;
    Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, QuickTiming());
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
    port.fire(r);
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
        Timing t = QuickTiming();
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
    Receiver r(port, file, Mode::Octet, Negotiation{{{"windowsize", "3"}}, Params(2, 3)}, QuickTiming());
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
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(1)}, QuickTiming());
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
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
        r.start();
        for (int i = 0; i < 4; ++i) port.fire(r);
        EXPECT_EQ(Describe(port.take()), (V{"ACK 0", "ACK 0", "ACK 0", "ACK 0", "ERROR 0"}));
        EXPECT_EQ(r.result().outcome, Outcome::TimedOut);
    }
}

TEST(tftp_Receiver, DiskFullGivesError3OnTheFirstDataOrMidway) {
    {
        // The announced size is reserved only once the client's first DATA
        // arrives: a request whose source never sends any (spoofed) holds
        // no disk, however long it waits.
        FakePort port;
        MemoryStream file;
        file.capacity = 1000;
        auto params = Params(512);
        params.transferSize = 5000;
        Receiver r(port, file, Mode::Octet, Negotiation{{{"tsize", "5000"}}, params}, QuickTiming());
        r.start();
        r.onTimer();
        EXPECT_EQ(file.preallocated, -1) << "reserved before the client sent anything";
        r.onDatagram(DataBytes(1, std::string(512, 'x')));
        EXPECT_EQ(Describe(port.take()), (V{"OACK", "OACK", "ERROR 3"}));
        EXPECT_EQ(r.result().outcome, Outcome::LocalError);
        EXPECT_EQ(file.preallocated, 5000);
        EXPECT_TRUE(file.data().empty()) << "nothing written once the reservation failed";
    }
    {
        // A long upload finds the disk full when its buffer is written, and
        // ends there rather than at the last block.
        FakePort port;
        MemoryStream file;
        file.failWriteAfter = 1000;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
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
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, QuickTiming());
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

TEST(tftp_Receiver, UploadOfAnotherSizeThanAnnouncedIsDiscarded) {
    // An octet upload whose announced tsize the OACK took must arrive at
    // exactly that size; otherwise the client hears ERROR, the stream is
    // never committed (the old file stays whole) and the result says why.
    struct Row {
        const char* name;
        Mode mode;
        std::int64_t announced;
        std::vector<std::size_t> blocks;  ///< payload sizes, block size 512
        std::string last;                 ///< the last packet sent
        bool committed;
        std::string detail;               ///< in the result's detail
    } rows[] = {
        {"exact", Mode::Octet, 1000, {512, 488}, "ACK 2", true, ""},
        {"exact multiple", Mode::Octet, 1024, {512, 512, 0}, "ACK 3", true, ""},
        {"empty as announced", Mode::Octet, 0, {0}, "ACK 1", true, ""},
        {"empty block 1 of 513", Mode::Octet, 513, {0}, "ERROR 0", false, "ended at 0 of its announced 513 bytes"},
        {"short", Mode::Octet, 1000, {512, 100}, "ERROR 0", false, "ended at 612 of its announced 1000"},
        {"short by a whole block", Mode::Octet, 1536, {512, 512, 0}, "ERROR 0", false, "1024 of its announced 1536"},
        {"long by a byte", Mode::Octet, 1023, {512, 512}, "ERROR 3", false, "more than its announced tsize of 1023"},
        {"long after an empty announcement", Mode::Octet, 0, {5}, "ERROR 3", false, "announced tsize of 0"},
        {"netascii's size is approximate", Mode::Netascii, 1000, {512, 100}, "ACK 2", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakePort port;
        MemoryStream file;
        auto params = Params(512);
        params.transferSize = row.announced;
        Receiver r(port, file, row.mode, Negotiation{{{"tsize", std::to_string(row.announced)}}, params},
                   QuickTiming());
        r.start();
        std::uint16_t block = 0;
        for (const auto size : row.blocks) {
            if (r.phase() != Phase::Running) break;
            r.onDatagram(DataBytes(++block, std::string(size, 'x')));
        }
        EXPECT_EQ(block, row.blocks.size()) << "ended before the client's last block";
        EXPECT_EQ(Describe(port.sent.back()), row.last);
        EXPECT_EQ(file.committed, row.committed);
        EXPECT_EQ(r.result().ok(), row.committed);
        EXPECT_NE(r.result().detail.find(row.detail), std::string::npos) << r.result().detail;
    }
}

TEST(tftp_Receiver, AnnouncedSizeIsReservedAStepAheadOfTheData) {
    // An upload that announces most of the disk holds at most a step more
    // than the data it has sent, however little that is; the reserve keeps
    // ahead of the data as it comes, and never passes the announced size.
    struct Reserving : MemoryStream {
        std::uint64_t arrived = 0;  ///< bytes the client has sent, set by the test
        std::vector<std::pair<std::uint64_t, std::int64_t>> calls;  ///< (arrived, size) per Preallocate
        void Preallocate(std::int64_t size) override {
            calls.emplace_back(arrived, size);
            MemoryStream::Preallocate(size);
        }
    };
    constexpr std::uint16_t kBlock = 65464;
    constexpr std::int64_t kStep = static_cast<std::int64_t>(Receiver::kReserveStep);
    for (const std::int64_t announced : {std::int64_t{900} << 20, kStep + 1000, std::int64_t{1000}}) {
        SCOPED_TRACE(announced);
        FakePort port;
        Reserving file;
        file.capacity = std::int64_t{1} << 30;
        auto params = Params(kBlock);
        params.transferSize = announced;
        Receiver r(port, file, Mode::Octet, Negotiation{{{"tsize", std::to_string(announced)}}, params}, QuickTiming());
        r.start();
        r.onTimer();
        EXPECT_TRUE(file.calls.empty()) << "reserved before the client sent anything";
        const std::string full(kBlock, 'x');
        std::uint16_t block = 0;
        // 24 MiB of data, or all of it when less was announced.
        while (r.phase() == Phase::Running && file.arrived < (std::uint64_t{24} << 20)) {
            const auto left = static_cast<std::uint64_t>(announced) - file.arrived;
            const std::string payload = left >= kBlock ? full : std::string(static_cast<std::size_t>(left), 'x');
            file.arrived += payload.size();
            r.onDatagram(DataBytes(++block, payload));
            ASSERT_FALSE(file.calls.empty());
            EXPECT_GE(file.calls.back().second, static_cast<std::int64_t>(file.arrived)) << "data beyond the reserve";
        }
        for (const auto& [arrived, size] : file.calls) {
            EXPECT_LE(size, static_cast<std::int64_t>(arrived) + kStep);
            EXPECT_LE(size, announced);
        }
        EXPECT_LE(file.calls.size(), file.arrived / (Receiver::kReserveStep / 2) + 1) << "a reserve per block";
    }
}

TEST(tftp_Receiver, ATimeoutBeforeTheFirstDataRepeatsTheOackOrForCurlAck0) {
    // curl takes a repeated OACK for a fresh start and sends its next block
    // as block 1, skipping the lost one; ACK 0 has it resend block 1. Every
    // other client gets its OACK again (Erlang's fails an answer without the
    // options it asked for), but only after the client's own resend of its
    // first DATA had time to come (Erlang's answers a repeated OACK after its
    // first DATA with ERROR 4).
    struct Row {
        const char* name;
        std::vector<Option> oack;
        TransferParams params;
        std::string resend;
        bool waitsForTheClientsResend;
    } rows[] = {
        {"curl", {{"tsize", "513"}, {"blksize", "512"}, {"timeout", "1"}}, {512, 1, 1, 513}, "ACK 0", false},
        {"curl with a larger block", {{"tsize", "513"}, {"blksize", "1468"}, {"timeout", "1"}}, {1468, 1, 1, 513},
         "OACK", true},
        {"another client", {{"blksize", "512"}, {"tsize", "513"}}, {512, 1, 0, 513}, "OACK", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakePort port;
        MemoryStream file;
        Timing timing = QuickTiming();
        timing.ceiling = std::chrono::seconds(8);  // the default: a floor of kOackRepeatAfter fits under it
        Receiver r(port, file, Mode::Octet, Negotiation{row.oack, row.params}, timing);
        r.start();
        EXPECT_EQ(port.lastTimeout >= Receiver::kOackRepeatAfter, row.waitsForTheClientsResend) << port.lastTimeout.count();
        port.fire(r);
        EXPECT_EQ(port.lastTimeout >= Receiver::kOackRepeatAfter, row.waitsForTheClientsResend) << port.lastTimeout.count();
        EXPECT_EQ(Describe(port.take()), (V{"OACK", row.resend}));
        const std::string upload = Pattern(513);
        std::uint16_t block = 0;
        for (std::size_t at = 0; at <= upload.size() && r.phase() == Phase::Running; at += row.params.blockSize)
            r.onDatagram(DataBytes(++block, upload.substr(at, row.params.blockSize)));
        EXPECT_EQ(Describe(port.sent.back()), "ACK " + std::to_string(block));
        EXPECT_TRUE(file.committed);
        EXPECT_EQ(file.data(), upload);
    }
}

TEST(tftp_Receiver, OversizedBlockAndNetascii) {
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Octet, Negotiation{{}, Params(4)}, QuickTiming());
        r.start();
        r.onDatagram(DataBytes(1, "abcde"));
        EXPECT_EQ(Describe(port.sent.back()), "ERROR 4");
    }
    {
        FakePort port;
        MemoryStream file;
        Receiver r(port, file, Mode::Netascii, Negotiation{{}, Params(3)}, QuickTiming());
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
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
    s.start();
    port.take();
    s.abort({ErrorCode::NotDefined, "Server shutting down"});
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::Aborted);
    s.abort({ErrorCode::NotDefined, "again"});
    EXPECT_TRUE(port.take().empty()) << "abort is idempotent";
}

TEST(tftp_Sender, RetryLimitEndsWithAnError) {
    FakePort port;
    MemoryStream file(Pattern(600));  // two blocks: the silence comes before the last
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(512)}, QuickTiming());
    s.start();
    for (int i = 0; i < 3; ++i) port.fire(s);
    EXPECT_EQ(Describe(port.take()), (V{"DATA 1 (512)", "DATA 1 (512)", "DATA 1 (512)", "DATA 1 (512)"}));
    EXPECT_EQ(port.lastTimeout, std::chrono::milliseconds(400)) << "backoff stops at the ceiling";
    port.fire(s);
    EXPECT_EQ(Describe(port.take()), (V{"ERROR 0"}));
    EXPECT_EQ(s.result().outcome, Outcome::TimedOut);
    EXPECT_NE(s.result().detail.find("after 4 tries"), std::string::npos) << s.result().detail;
    EXPECT_FALSE(port.armed);
}

std::vector<int> SlowTwiceThenFast(std::size_t fast) {
    std::vector<int> us{9000, 9000};
    us.insert(us.end(), fast, 400);
    return us;
}

TEST(tftp_Rtt, TimeoutFollowsTheMeasuredRoundTrip) {
    using namespace std::chrono;
    struct Row {
        std::vector<int> samplesUs;
        microseconds expected;
        microseconds floor = milliseconds(5);
    } rows[] = {
        {{10000}, milliseconds(30)},               // first sample: SRTT 10 ms, RTTVAR 5 ms
        {{10000, 10000, 10000, 10000}, microseconds(18440)},  // steady: the variance decays, 10 + 4·2.11
        {{50}, milliseconds(5)},                   // loopback: the floor
        {{3000000}, milliseconds(1000)},           // slower than the ceiling
        {{10000, 90000}, milliseconds(115)},       // one late ACK widens the variance: 20 + 4·23.75
        {{300000, 1000}, milliseconds(5)},         // far below an inflated first sample: starts over from it
        {{10000, 3000}, microseconds(31125)},      // not a quarter: folded in, 9.125 + 4·5.5
        // A receiver whose answers are fast or a 10 ms tick late: the
        // estimate starts over at the fast ones, the slow ones that recur
        // are waited for (9 + 2.25 ms), for two buckets of samples.
        {{9000, 400, 400, 400, 400, 9000, 400, 400, 400, 400}, microseconds(11250)},
        {SlowTwiceThenFast(16), microseconds(11250)},
        {SlowTwiceThenFast(32), milliseconds(5)},  // forgotten
        {{9000, 400, 400, 400, 400, 400, 400, 400, 400, 400}, milliseconds(5)},  // slow once: not a recurring answer
        // Below a millisecond the timeout keeps its microseconds: no
        // rounding up to a whole one, G (0.1 ms) under a steady path.
        {{800, 800, 800, 800}, microseconds(1476), microseconds(100)},  // 0.8 + 4·0.169
        {{50, 50, 50, 50, 50, 50, 50, 50}, microseconds(150), microseconds(100)},  // 0.05 + G
        {{50}, microseconds(500), microseconds(500)},  // a sub-millisecond floor holds
    };
    for (const auto& row : rows) {
        RttEstimator e;
        EXPECT_FALSE(e.measured());
        for (const int us : row.samplesUs) e.sample(microseconds(us));
        EXPECT_EQ(e.timeout(row.floor, milliseconds(1000)), row.expected) << row.samplesUs.size() << " samples";
    }
}

// Lock-step on a 10 ms round trip: the resend comes after the measured
// timeout, doubles on each repeat, and the fast waits do not use up the
// retries, which still count only the waits of initial or longer.
TEST(tftp_Sender, LockStepResendsAfterTheMeasuredTimeout) {
    using namespace std::chrono;
    FakePort port;
    MemoryStream file(Pattern(8 * 5));
    Timing t = QuickTiming();  // initial 100 ms, ceiling 400, 3 retries
    Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, t);
    s.start();
    EXPECT_EQ(port.lastTimeout, milliseconds(100)) << "no round trip measured yet";
    for (std::uint16_t b = 1; b <= 3; ++b) {
        port.advance(milliseconds(10));
        s.onDatagram(EncodedAck(b));
    }
    port.take();
    EXPECT_EQ(port.lastTimeout, microseconds(21252)) << "10 ms round trips: RFC 6298 timeout, 10 + 4 x 2.813 ms";
    std::vector<microseconds> waits;
    while (s.phase() == Phase::Running && waits.size() < 20) {
        port.fire(s);
        if (s.phase() == Phase::Running) waits.push_back(port.lastTimeout);
    }
    EXPECT_EQ(waits, (std::vector<microseconds>{microseconds(42504), microseconds(85008), microseconds(170016),
                                                microseconds(340032), milliseconds(400), milliseconds(400)}));
    EXPECT_EQ(s.result().outcome, Outcome::TimedOut);
    const auto sent = Describe(port.take());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "DATA 4 (8)"), 6)
        << "3 resends after fast waits (21, 43, 85 ms), 3 after counted ones, then the end";
    // The duplicate-ACK rule still holds in lock-step.
    FakePort p2;
    MemoryStream f2(Pattern(20));
    Sender s2(p2, f2, Mode::Octet, Negotiation{{}, Params(8)}, t);
    s2.start();
    s2.onDatagram(EncodedAck(1));
    p2.take();
    for (int i = 0; i < 3; ++i) {
        p2.advance(milliseconds(50));
        s2.onDatagram(EncodedAck(1));
    }
    EXPECT_TRUE(p2.take().empty()) << "a repeated ACK never triggers a resend in lock-step";
}

// On loopback (50 µs round trips) the first resend comes after the floor,
// 1 ms; a second silence in a row is mostly a receiver answering late, so
// the next wait is as long as a late answer takes, then doubles.
TEST(tftp_Sender, ASecondSilenceWaitsAsLongAsALateAnswer) {
    using namespace std::chrono;
    FakePort port;
    MemoryStream file(Pattern(8 * 40));
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
    s.start();
    port.advance(microseconds(50));
    s.onDatagram(EncodedAck(0));
    port.advance(microseconds(50));
    s.onDatagram(EncodedAck(4));
    EXPECT_EQ(port.lastTimeout, Timing::kDefaultFloor) << "the floor, not a whole-millisecond round-up";
    std::vector<microseconds> waits;
    for (int i = 0; i < 3; ++i) {
        port.fire(s);
        waits.push_back(port.lastTimeout);
    }
    EXPECT_EQ(waits, (std::vector<microseconds>{Timing::kLateAnswer, 2 * Timing::kLateAnswer, 4 * Timing::kLateAnswer}));
}

// Lock-step on a 1 ms round trip (a 2.1 ms timeout). When both copies of a
// block the timer resent are ACKed, the first send had arrived and only its
// ACK was late (a client waiting for a CPU): the timeout's floor doubles, so
// a slow client is not sent every block twice. A lost block (one ACK after
// the resend) or a client repeating an ACK on its own leaves it alone.
TEST(tftp_Sender, ALateAckLengthensTheLockStepTimeoutALostBlockDoesNot) {
    using namespace std::chrono;
    enum class Event { ResendThenTwoAcks, ResendThenOneAck, RepeatWithoutResend };
    struct Row {
        const char* what;
        std::vector<Event> events;
        microseconds expected;
    } rows[] = {
        {"late ACK once: floor the least a late answer takes (2 x 2.1 ms is less)", {Event::ResendThenTwoAcks},
         Timing::kLateAnswer},
        {"late twice: doubles again", {Event::ResendThenTwoAcks, Event::ResendThenTwoAcks}, 2 * Timing::kLateAnswer},
        {"late often: never past the first timeout", std::vector<Event>(6, Event::ResendThenTwoAcks), milliseconds(100)},
        {"block lost, resend ACKed once: the estimate alone, 1 + 4 x 0.212 ms", {Event::ResendThenOneAck, Event::ResendThenOneAck},
         microseconds(1848)},
        {"client repeats an ACK unasked: its 2 ms sample folded in", {Event::RepeatWithoutResend}, microseconds(2761)},
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(8 * 40));
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, QuickTiming());
        s.start();
        std::uint16_t block = 1;
        auto ack = [&](std::uint16_t b) {
            port.advance(milliseconds(1));
            s.onDatagram(EncodedAck(b));
        };
        for (; block <= 3; ++block) ack(block);
        ASSERT_EQ(port.lastTimeout, microseconds(2128)) << row.what << ": 1 + 4 x 0.282 ms";
        for (const Event e : row.events) {
            if (e != Event::RepeatWithoutResend) port.fire(s);
            ack(block);
            port.take();
            if (e != Event::ResendThenOneAck) {
                ack(block);
                EXPECT_TRUE(port.take().empty()) << row.what << ": a repeated ACK is never answered in lock-step";
            }
            ++block;
        }
        ack(block);  // a block sent once: the timeout armed after its ACK
        EXPECT_EQ(port.lastTimeout, row.expected) << row.what;
        EXPECT_EQ(s.phase(), Phase::Running) << row.what;
    }
}

// The same in a window (OVMF's windowsize-4 download in a boot storm): the
// timer resent a window whose ACK was only late. That ACK comes sooner
// after the resend than any answer to it could, and the resend's own ACK
// follows: the floor doubles. A receiver that answers the resent copies it
// had (its window's ACK was lost) answers a round trip after the resend:
// the floor stays. Neither repeat is taken for a gap.
TEST(tftp_Sender, ALateAnswerToAWindowResendRaisesTheFloorAnAnswerToTheResendDoesNot) {
    using namespace std::chrono;
    struct Row {
        const char* what;
        microseconds firstAnswerAfterResend;
        microseconds expected;  // armed after the next window's ACK
    } rows[] = {
        {"the window's ACK was late: floor 2 x 2.824 ms", microseconds(200), microseconds(5648)},
        {"the window's ACK was lost, the resend answered twice: the estimate alone", microseconds(1000), microseconds(2240)},
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(8 * 40));
        Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
        StartAndAckFirstWindow(port, s, milliseconds(1));
        ASSERT_EQ(port.lastTimeout, microseconds(2500)) << row.what << ": 1 + 4 x 0.375 ms";
        port.take();
        port.fire(s);
        EXPECT_EQ(Describe(port.take()), (V{"DATA 5 (8)", "DATA 6 (8)", "DATA 7 (8)", "DATA 8 (8)"})) << row.what;
        port.advance(row.firstAnswerAfterResend);
        s.onDatagram(EncodedAck(8));
        EXPECT_EQ(port.take().size(), 4u) << row.what;
        port.advance(microseconds(100));
        s.onDatagram(EncodedAck(8));
        EXPECT_TRUE(port.take().empty()) << row.what << ": no gap";
        port.advance(milliseconds(1));
        s.onDatagram(EncodedAck(12));
        EXPECT_EQ(port.lastTimeout, row.expected) << row.what;
    }
}

// A round trip is a sample unless its answer came so late that it may be
// the client's own resend (its timeout is ours when it asked for one): a
// lost ACK 0, or a lost window-ending ACK before anything was measured,
// that U-Boot sends again after its 5 s, just before our own 5 s resend.
// Then the next 1 ms round trip sets the timeout, not a 5 s one.
TEST(tftp_Sender, AnAnswerAsLateAsTheClientsOwnResendIsNoRoundTrip) {
    using namespace std::chrono;
    struct Row {
        milliseconds ack0After;
        milliseconds firstWindowAckAfter;
        microseconds expected;  // armed after the second window's ACK, 1 ms after it went
    } rows[] = {
        {milliseconds(3), milliseconds(1), microseconds(9156)},  // samples 3, 1, 1 ms: 1.5 + 4 x 1.914 ms
        {milliseconds(2600), milliseconds(1), microseconds(2500)},  // past half the 5 s timeout: no sample; 1 + 4 x 0.375 ms
        {milliseconds(5000), milliseconds(1), microseconds(2500)},
        {milliseconds(5000), milliseconds(5000), microseconds(3000)},  // nothing measured yet when the window's ACK is late: one 1 ms sample
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(8 * 20));
        TransferParams p = Params(8, 4);
        p.timeoutSeconds = 5;
        Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}, {"timeout", "5"}}, p}, QuickTiming());
        s.start();
        port.take();
        port.advance(row.ack0After);
        s.onDatagram(EncodedAck(0));
        EXPECT_EQ(port.take().size(), 4u) << row.ack0After.count();
        port.advance(row.firstWindowAckAfter);
        s.onDatagram(EncodedAck(4));
        EXPECT_EQ(port.take().size(), 4u) << row.ack0After.count();
        port.advance(milliseconds(1));
        s.onDatagram(EncodedAck(8));
        EXPECT_EQ(port.lastTimeout, row.expected) << row.ack0After.count() << " " << row.firstWindowAckAfter.count();
    }
}

// However long a timeout the client asks for, the transfer waits for a
// silent peer at most maxWait in all.
TEST(tftp_Sender, TotalWaitIsBoundedWhateverTheClientsTimeout) {
    using namespace std::chrono;
    for (const std::uint16_t clientTimeout : {std::uint16_t{0}, std::uint16_t{5}, std::uint16_t{255}}) {
        FakePort port;
        MemoryStream file(Pattern(2000));
        Timing t;  // the defaults: 1 s, 8 s ceiling, 5 retries, 60 s in all
        TransferParams p = Params(512);
        p.timeoutSeconds = clientTimeout;
        Sender s(port, file, Mode::Octet, Negotiation{{}, p}, t);
        s.start();
        const auto began = port.clock;
        for (int i = 0; i < 100 && s.phase() == Phase::Running; ++i) port.fire(s);
        EXPECT_EQ(s.result().outcome, Outcome::TimedOut);
        const auto waited = duration_cast<milliseconds>(port.clock - began);
        EXPECT_LE(waited, t.maxWait) << "timeout " << clientTimeout;
        if (clientTimeout == 0) {
            EXPECT_EQ(waited, milliseconds(31000)) << "1+2+4+8+8+8 s, as before";
        }
        if (clientTimeout == 255) {
            EXPECT_EQ(waited, t.maxWait);
        }
    }
}

// RFC 7440 gap recovery. A repeated ACK in a window is the receiver saying
// the window's first block was lost: resent at once, and once a round, so
// a duplicated ACK does not double the traffic.
TEST(tftp_Sender, RepeatedAckInAWindowResendsFromTheGapOnceARound) {
    using namespace std::chrono;
    FakePort port;
    MemoryStream file(Pattern(8 * 12 + 1));  // 13 blocks
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
    StartAndAckFirstWindow(port, s, milliseconds(10));
    EXPECT_EQ(Describe(port.take()).back(), "DATA 8 (8)");
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(4));  // block 5 lost: the receiver repeats ACK 4
    EXPECT_EQ(Describe(port.take()), (V{"DATA 5 (8)", "DATA 6 (8)", "DATA 7 (8)", "DATA 8 (8)"}));
    for (int i = 0; i < 3; ++i) s.onDatagram(EncodedAck(4));  // duplicated, or one per out-of-order block
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(4));  // even a round trip later: the resend is still in flight
    EXPECT_TRUE(port.take().empty()) << "one resend per round";
    EXPECT_EQ(s.result().retransmits, 4u);
    port.advance(milliseconds(30));
    s.onDatagram(EncodedAck(4));  // a timeout later: the receiver still asks, the resend was lost too
    EXPECT_EQ(Describe(port.take()), (V{"DATA 5 (8)", "DATA 6 (8)", "DATA 7 (8)", "DATA 8 (8)"}));
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(8));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 9 (8)", "DATA 10 (8)", "DATA 11 (8)", "DATA 12 (8)"}));
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(10));  // 11 lost: a short ACK, a new round
    EXPECT_EQ(Describe(port.take()), (V{"DATA 11 (8)", "DATA 12 (8)", "DATA 13 (1)"}));
    s.onDatagram(EncodedAck(13));
    EXPECT_EQ(s.result().outcome, Outcome::Completed);
}

// OVMF and U-Boot answer every copy they already had: after a round that
// went back, those answers repeat the ACK that ended it while the next
// window is on its way. They are not a gap in that window; the same ACK a
// timeout later is.
TEST(tftp_Sender, RepeatsOfTheAckThatEndedARoundAreNoGap) {
    using namespace std::chrono;
    FakePort port;
    MemoryStream file(Pattern(8 * 16 + 1));
    Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
    StartAndAckFirstWindow(port, s, milliseconds(10));
    port.take();
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(4));  // block 5 lost
    EXPECT_EQ(Describe(port.take()), (V{"DATA 5 (8)", "DATA 6 (8)", "DATA 7 (8)", "DATA 8 (8)"}));
    port.advance(milliseconds(10));
    s.onDatagram(EncodedAck(8));  // the round ends
    EXPECT_EQ(Describe(port.take()), (V{"DATA 9 (8)", "DATA 10 (8)", "DATA 11 (8)", "DATA 12 (8)"}));
    for (int i = 0; i < 3; ++i) {
        port.advance(milliseconds(6));
        s.onDatagram(EncodedAck(8));  // answers to the copies of 6-8 the receiver had
    }
    EXPECT_TRUE(port.take().empty()) << "the round's echoes are no gap";
    port.advance(milliseconds(30));
    s.onDatagram(EncodedAck(8));
    EXPECT_EQ(Describe(port.take()), (V{"DATA 9 (8)", "DATA 10 (8)", "DATA 11 (8)", "DATA 12 (8)"}))
        << "a timeout later the receiver is asking for 9";
}

// U-Boot's receiver, as its captures show it: it ACKs every windowsize
// blocks, the last block, and every out-of-order block, duplicates
// included, with the last block it has in order.
struct UBootReceiver {
    std::uint64_t window;
    std::uint64_t prev = 0;
    std::uint64_t nextAck = 0;
    bool done = false;
    std::vector<std::vector<std::uint8_t>> take(const Data& d, std::size_t blk) {
        std::vector<std::vector<std::uint8_t>> acks;
        if (d.block == prev + 1) {
            prev = d.block;
            if (d.payload.size() < blk) done = true;
            if (done || prev == nextAck) {
                acks.push_back(EncodedAck(static_cast<std::uint16_t>(prev)));
                nextAck = prev + window;
            }
        } else {
            acks.push_back(EncodedAck(static_cast<std::uint16_t>(prev)));
            nextAck = prev + window;
        }
        return acks;
    }
};

// Loss against a receiver that answers every duplicate: one resend per
// loss, no cycle of overlapping windows (which sent every block twice).
TEST(tftp_Sender, UBootStyleReceiverRecoversWithoutACycleOfResends) {
    using namespace std::chrono;
    struct Row {
        const char* what;
        bool (*drop)(std::uint16_t block, int sends, int nth);
    } rows[] = {
        {"first of a window lost once", [](std::uint16_t b, int sends, int) { return b % 8 == 1 && b > 1 && sends == 0; }},
        {"last of a window lost once", [](std::uint16_t b, int sends, int) { return b % 8 == 0 && sends == 0; }},
        {"every 23rd datagram", [](std::uint16_t, int, int nth) { return nth % 23 == 11; }},
    };
    constexpr std::size_t kBlk = 16;
    constexpr std::uint64_t kBlocks = 160;
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(kBlk * kBlocks - 3));
        Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "8"}}, Params(kBlk, 8)}, QuickTiming());
        UBootReceiver rx{8};
        rx.nextAck = 8;
        std::map<std::uint16_t, int> sends;
        int nth = 0, dataSent = 0, dropped = 0;
        s.start();
        port.take();
        port.advance(milliseconds(1));
        s.onDatagram(EncodedAck(0));
        for (int step = 0; step < 10000 && s.phase() == Phase::Running; ++step) {
            auto out = port.take();
            if (out.empty()) {  // both sides wait: our measured timeout ends first
                port.fire(s);
                continue;
            }
            port.advance(microseconds(500));
            std::vector<std::vector<std::uint8_t>> acks;
            for (const auto& d : out) {
                const auto packet = std::get<Packet>(Decode(d));
                const auto& data = std::get<Data>(packet);
                ++dataSent;
                if (row.drop(data.block, sends[data.block]++, nth++)) {
                    ++dropped;
                    continue;
                }
                for (auto& a : rx.take(data, kBlk)) acks.push_back(std::move(a));
            }
            port.advance(microseconds(500));
            for (const auto& a : acks) s.onDatagram(a);
        }
        EXPECT_EQ(s.result().outcome, Outcome::Completed) << row.what;
        EXPECT_LE(dataSent, static_cast<int>(kBlocks) + dropped * 8) << row.what << ": " << dropped << " dropped";
        EXPECT_EQ(s.result().retransmits, static_cast<std::uint64_t>(dataSent) - kBlocks) << row.what;
    }
}

// A client that has every byte may move on without the last ACK (iPXE,
// pxelinux): said so, no ERROR, but not taken as a success.
TEST(tftp_Sender, LastAckThatNeverComesIsToldApartFromABreakOff) {
    using namespace std::chrono;
    {
        FakePort port;
        MemoryStream file(Pattern(12));
        Sender s(port, file, Mode::Octet, Negotiation{{}, Params(8)}, QuickTiming());
        s.start();
        s.onDatagram(EncodedAck(1));
        for (int i = 0; i < 20 && s.phase() == Phase::Running; ++i) port.fire(s);
        EXPECT_EQ(s.result().outcome, Outcome::Unacknowledged);
        EXPECT_FALSE(s.result().ok());
        EXPECT_FALSE(s.result().errorSent) << "the client may already use its port for the next request";
        EXPECT_EQ(s.result().bytes, 12u) << "every byte was sent";
        EXPECT_EQ(s.result().detail, "the client did not acknowledge the last block");
    }
    struct Row {
        const char* what;
        bool lateAck;
        Outcome expected;
    } rows[] = {
        {"no ACK comes", false, Outcome::Unacknowledged},
        {"the final ACK was only late", true, Outcome::Completed},
    };
    for (const auto& row : rows) {
        FakePort port;
        MemoryStream file(Pattern(8 * 9));  // 10 blocks, the last one empty
        Sender s(port, file, Mode::Octet, Negotiation{{{"windowsize", "4"}}, Params(8, 4)}, QuickTiming());
        s.start();
        s.onDatagram(EncodedAck(0));
        EXPECT_FALSE(s.supersede()) << "blocks still to send: a new request changes nothing";
        s.onDatagram(EncodedAck(4));
        s.onDatagram(EncodedAck(8));
        EXPECT_EQ(Describe(port.take()).back(), "DATA 10 (0)");
        EXPECT_TRUE(s.supersede()) << row.what;
        EXPECT_EQ(port.lastTimeout, milliseconds(100)) << "one initial timeout for a late ACK";
        if (row.lateAck) s.onDatagram(EncodedAck(10));
        else port.fire(s);
        EXPECT_TRUE(port.take().empty()) << row.what << ": nothing resent after the next request";
        EXPECT_EQ(s.result().outcome, row.expected) << row.what;
        EXPECT_EQ(s.result().bytes, 72u) << row.what;
    }
}

}  // namespace
