// Real clients through a relay that loses or repeats chosen datagrams: the
// clients' recovery and the engine's have to meet, and each transfer must
// still arrive byte-exact with exactly one completion event.
#include "tests/interop/InteropTest.h"
#include "tests/support/Relay.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

/// The relay in front of the server's port on 127.0.0.1.
asio::ip::udp::endpoint ServerAt(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

constexpr bool kToServer = true;
constexpr bool kToClient = false;
constexpr int kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kOack = 6;

struct RelayRow {
    const char* label;
    const ClientProgram* client;
    bool upload;
    std::size_t size;
    std::vector<std::string> args;  ///< the client's own arguments
    std::vector<RelayRule> rules;
};
// Long enough for a client's 5 s retransmission and what follows it; short
// enough that a client left without an answer fails the row in reasonable time.
constexpr auto kRelayClientDeadline = 15s;
void PrintTo(const RelayRow& row, std::ostream* os) { *os << row.label; }

const RelayRow kRelayRows[] = {
    // A request that arrives twice (a client's retransmission, or the
    // network's duplicate) is one transfer, not two racing for one client.
    {"CurlRrqTwice", &kCurl, false, 5000, {}, {{kToServer, kRrq, -1, RelayAction::Duplicate}}},
    {"TftpHpaRrqTwice", &kTftpHpa, false, 5000, {}, {{kToServer, kRrq, -1, RelayAction::Duplicate}}},
    {"AtftpRrqTwice", &kAtftp, false, 5000, {}, {{kToServer, kRrq, -1, RelayAction::Duplicate}}},
    {"BusyboxRrqTwice", &kBusyboxTftp, false, 5000, {}, {{kToServer, kRrq, -1, RelayAction::Duplicate}}},
    {"CurlWrqTwice", &kCurl, true, 5000, {}, {{kToServer, kWrq, -1, RelayAction::Duplicate}}},
    {"TftpHpaWrqTwice", &kTftpHpa, true, 5000, {}, {{kToServer, kWrq, -1, RelayAction::Duplicate}}},
    {"AtftpWrqTwice", &kAtftp, true, 5000, {}, {{kToServer, kWrq, -1, RelayAction::Duplicate}}},
    {"BusyboxWrqTwice", &kBusyboxTftp, true, 5000, {}, {{kToServer, kWrq, -1, RelayAction::Duplicate}}},
    // Lost datagrams, each recovered by the engine's retransmission timer.
    {"TftpHpaFirstDataLost", &kTftpHpa, false, 5000, {}, {{kToClient, kData, 1, RelayAction::Drop}}},
    {"BusyboxMiddleDataLost", &kBusyboxTftp, false, 5000, {}, {{kToClient, kData, 5, RelayAction::Drop}}},
    {"AtftpOackLost", &kAtftp, false, 5000, {"--option", "blksize 1428"}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"AtftpAckLost", &kAtftp, false, 9000, {"--option", "blksize 1428"}, {{kToServer, kAck, 3, RelayAction::Drop}}},
    {"AtftpUploadDataLost", &kAtftp, true, 9000, {"--option", "blksize 1428", "--tftp-timeout", "1"},
     {{kToServer, kData, 2, RelayAction::Drop}}},
    // The last ACK of an upload lost: the client sends its last DATA again
    // after its retransmission interval (busybox ~0.1 s, atftp as told,
    // tftp-hpa 5 s, curl the timeout it negotiated, 5 s here) and the engine,
    // still dallying on the transfer's port (RFC 1350 §6), acknowledges it again.
    {"BusyboxUploadFinalAckLost", &kBusyboxTftp, true, 5000, {}, {{kToClient, kAck, 10, RelayAction::Drop}}},
    {"AtftpUploadFinalAckLost", &kAtftp, true, 5000, {"--tftp-timeout", "1"},
     {{kToClient, kAck, 10, RelayAction::Drop}}},
    {"TftpHpaUploadFinalAckLost", &kTftpHpa, true, 5000, {}, {{kToClient, kAck, 10, RelayAction::Drop}}},
    {"CurlUploadFinalAckLost", &kCurl, true, 5000, {}, {{kToClient, kAck, 10, RelayAction::Drop}}},
    // curl's first DATA lost: curl takes a repeated OACK for a fresh start
    // and sends its next block as block 1 (a 512-byte file then arrives as
    // one empty block); the engine's ACK 0 has it resend block 1 instead.
    {"CurlUpload512FirstDataLost", &kCurl, true, 512, {}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"CurlUpload513FirstDataLost", &kCurl, true, 513, {}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"CurlUploadFirstDataLostTwice", &kCurl, true, 5000, {}, {{kToServer, kData, 1, RelayAction::Drop, 2}}},
    // Every other client hears its OACK again: Erlang's fails an answer that
    // lacks the options it asked for.
    {"ErlangUploadOackLost", &kErlangTftp, true, 5000, {"tsize=5000"}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"ErlangUploadFirstDataLost", &kErlangTftp, true, 5000, {"tsize=5000"}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"NodeUploadFirstDataLost", &kNodeTftp, true, 5000, {}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"AtftpUploadFirstDataLost", &kAtftp, true, 5000, {"--option", "blksize 1428"}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"BusyboxUploadFirstDataLost", &kBusyboxTftp, true, 5000, {}, {{kToServer, kData, 1, RelayAction::Drop}}},
    {"NodeUploadOackLost", &kNodeTftp, true, 5000, {}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"BusyboxUploadOackLost", &kBusyboxTftp, true, 5000, {}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"AtftpUploadOackLost", &kAtftp, true, 5000, {"--option", "blksize 1428"}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"ErlangEmptyDownloadOackLost", &kErlangTftp, false, 0, {"tsize=0"}, {{kToClient, kOack, -1, RelayAction::Drop}}},
    {"NodeUploadWindowDataLost", &kNodeTftp, true, 200000, {"windowSize=8"}, {{kToServer, kData, 5, RelayAction::Drop}}},
    // npm's client downloading in windows of 8 takes a window only once it
    // holds all of it, and is silent on blocks it already has. The last
    // block of a window lost: the timer's resend of the window brings it,
    // in order, long before the client's own 3 s timer would fire (which
    // would leave it unable to take a whole window again).
    {"NodeWindowEndLost", &kNodeTftp, false, 200000, {"windowSize=8"}, {{kToClient, kData, 8, RelayAction::Drop}}},
    // Its ACK of the first window lost: the client takes none of the
    // window's resends and repeats its ACK only after its own 3 s; the
    // engine is still resending then, and goes on from that ACK.
    {"NodeWindowAckLost", &kNodeTftp, false, 200000, {"windowSize=8"}, {{kToServer, kAck, 8, RelayAction::Drop}}},
};

class interop_Relay : public ::testing::TestWithParam<RelayRow> {
protected:
    ShareServer server_;
};

TEST_P(interop_Relay, RecoveredByteExactWithOneCompletion) {
    const RelayRow& row = GetParam();
    std::string program;
    ASSERT_TRUE(LocateClient(*row.client, program));
    server_.start();
    Relay relay(ServerAt(server_.port()), row.rules);

    const std::string name = std::string(row.label) + ".bin";
    const auto source = (row.upload ? server_.local() : server_.share()) / name;
    const auto target = (row.upload ? server_.share() : server_.local()) / name;
    const auto bytes = WriteRandomFile(source, row.size, row.size);
    ChildResult run = RunChild(row.client->transferArgv(program, "127.0.0.1", relay.endpoint().port(), row.upload, name,
                                                        (row.upload ? source : target).string(), row.args),
                               kRelayClientDeadline);
    const std::string context = run.describe() + relay.summary() + server_.statusText();
    EXPECT_EQ(relay.rulesSpent(), static_cast<int>(row.rules.size())) << "a rule never matched\n" << context;
    ASSERT_TRUE(run.succeeded()) << context;
    EXPECT_TRUE(HasContent(target, bytes)) << context;

    // Stopping ends whatever transfer might still be running, so every
    // completion event there will ever be for this request is in by then.
    ASSERT_TRUE(server_.waitForCompletions(1, 10s)) << context;
    server_.stop();
    auto completions = server_.completions();
    EXPECT_EQ(completions.size(), 1u) << "one request, " << completions.size() << " transfers\n"
                                      << relay.summary() << server_.statusText();
    for (const Completion& c : completions) EXPECT_TRUE(c.success) << relay.summary() << server_.statusText();
}

INSTANTIATE_TEST_SUITE_P(Relay, interop_Relay, ::testing::ValuesIn(kRelayRows),
                         [](const auto& row) { return std::string(row.param.label); });

// npm's client (tftp 0.1.2) downloading, a DATA lost inside its window of
// 8 with later blocks of that window arriving: no server can pass this row,
// so it is disabled and kept to show why. The client's window is fixed
// (1-8, 9-16, ...) and taken once it holds 8 distinct blocks of it; it then
// hands them on in the order they arrived (the sort before is skipped:
// lib/protocol/reader.js tests `_windowsSize`, a name never set) and
// acknowledges the block that arrived last. Either way the row fails:
//  - the resend brings block 5 before the client's own 3 s timer: the client
//    writes 1 2 3 4 6 7 8 5 (every byte, wrong from block 5 on; at the end
//    of a file it then reports success), then acknowledges 5, which leaves
//    it waiting for blocks 14-16 that a window granted from 6 may not send;
//  - its own timer fires first: it hands on the blocks in order up to the
//    gap and acknowledges the last of them, but moves only the start of its
//    window, never the end, so it can never again hold a whole window, and
//    after three more timers it gives up ("Timed out"), whatever is sent.
// On the wire (tcpdump): 1-8 (5 lost), the timer's resend of 1-8, ACK 5,
// 9-13, resends of 6-13 unanswered, at 3 s ACK 13, 14-21, at 6 s ACK 16, at
// 9 s ACK 16, at 12 s the client's "Timed out".
const RelayRow kRelayRowsPeerFault[] = {
    {"NodeWindowDataLost", &kNodeTftp, false, 200000, {"windowSize=8"}, {{kToClient, kData, 5, RelayAction::Drop}}},
};
INSTANTIATE_TEST_SUITE_P(DISABLED_RelayPeerFault, interop_Relay, ::testing::ValuesIn(kRelayRowsPeerFault),
                         [](const auto& row) { return std::string(row.param.label); });

// curl with a block size of its own, its first DATA lost: the engine
// repeats the OACK (an ACK 0 would make curl fall back to 512-byte blocks
// had the OACK been the datagram lost), curl skips the lost block, and the
// upload arrives short of its announced tsize. It is a failed upload: curl
// hears ERROR, the file it was to replace stays whole, no temporary file is
// left, and the server's status line says why.
TEST(interop_RelayShortUpload, UploadShortOfItsTsizeKeepsTheOldFile) {
    std::string program;
    ASSERT_TRUE(LocateClient(kCurl, program));
    ShareServer server;
    server.start();
    Relay relay(ServerAt(server.port()), {{kToServer, kData, 1, RelayAction::Drop}});
    const auto old = WriteRandomFile(server.share() / "kept.bin", 7000, 1);
    WriteRandomFile(server.local() / "kept.bin", 5000, 2);
    ChildResult run = RunChild(kCurl.transferArgv(program, "127.0.0.1", relay.endpoint().port(), true, "kept.bin",
                                                  (server.local() / "kept.bin").string(), {"--tftp-blksize", "1468"}),
                               kRelayClientDeadline);
    const std::string context = run.describe() + relay.summary() + server.statusText();
    EXPECT_FALSE(run.succeeded()) << context;
    EXPECT_NE(run.output.find("tsize"), std::string::npos) << "curl does not show the server's reason\n" << context;
    ASSERT_TRUE(server.waitForCompletions(1, 10s)) << context;
    server.stop();
    EXPECT_TRUE(HasContent(server.share() / "kept.bin", old)) << context;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(server.share()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kept.bin"}) << "a temporary file is left\n" << context;
    ASSERT_EQ(server.completions().size(), 1u) << context;
    EXPECT_FALSE(server.completions()[0].success) << context;
    EXPECT_NE(server.statusText().find("announced 5000 bytes"), std::string::npos) << context;
}

// RFC 1123 §4.2.3.1: a repeated ACK must not make the sender send the next
// block again, or every later block goes out twice (the Sorcerer's
// Apprentice). tftp-hpa runs lock-step without options; each ACK it sends
// arrives twice here.
TEST(interop_RelaySas, RepeatedAcksDoNotRepeatData) {
    std::string program;
    ASSERT_TRUE(LocateClient(kTftpHpa, program));
    ShareServer server;
    server.start();
    constexpr std::size_t kBlocks = 100;
    Relay relay(ServerAt(server.port()), {{kToServer, kAck, -1, RelayAction::Duplicate, int(kBlocks + 1)}});
    const auto bytes = WriteRandomFile(server.share() / "sas.bin", kBlocks * 512 - 1, 5);
    ChildResult run = RunChild(kTftpHpa.transferArgv(program, "127.0.0.1", relay.endpoint().port(), false, "sas.bin",
                                                     (server.local() / "sas.bin").string(), {}),
                               30s);
    ASSERT_TRUE(run.succeeded()) << run.describe() << relay.summary();
    EXPECT_TRUE(HasContent(server.local() / "sas.bin", bytes));
    ASSERT_TRUE(server.waitForCompletions(1, 10s));
    // The apprentice would send nearly every block twice; a few extra DATA
    // are what a retransmission timer firing on a loaded machine looks like.
    EXPECT_LE(relay.seen(kToClient, kData), kBlocks + 3) << "DATA sent for " << kBlocks << " blocks\n"
                                                         << relay.summary() << server.statusText();
}

}  // namespace
