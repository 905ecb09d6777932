// The operator's texts, from result values.
#include <gtest/gtest.h>

#include "tftp/Status.h"

using namespace tftp;

namespace {

// Pins down the wording of the operator's messages: request lines, transfer endings, progress,
// byte sizes and bind failures. Facts supplies one sample request by value, so a test can alter
// its copy without touching the others. Some tests compare the whole text and break on any change
// of wording, while others search for a fragment and leave the rest free.
RequestFacts Facts(bool write = false) {
    RequestFacts f;
    f.write = write;
    f.name = "boot.bin";
    f.path = "C:\\TFTP-Root\\boot.bin";
    f.peer = "192.0.2.7:1234";
    f.mode = "octet";
    f.asked = {{"blksize", "1468"}, {"tsize", "0"}};
    // The tsize differs from the one asked, 4096 against 0, so a text that mixed up the two lists
    // would fail.
    f.granted = {{"blksize", "1468"}, {"tsize", "4096"}};
    return f;
}

TEST(tftp_Status, RequestLineNamesPeerFileModeAndOptions) {
    EXPECT_EQ(DescribeRequest(Facts()),
              "Read request from 192.0.2.7:1234 for \"boot.bin\" (C:\\TFTP-Root\\boot.bin), mode octet, "
              "options blksize=1468 tsize=0; granted blksize=1468 tsize=4096");
    auto plain = Facts(true);
    // Only the asked list is emptied; granted keeps its entries, yet the expected text ends at "no
    // options" and does not list them.
    plain.asked.clear();
    // With the path equal to the name, the parenthesised path is left out.
    plain.path = plain.name;
    EXPECT_EQ(DescribeRequest(plain), "Write request from 192.0.2.7:1234 for \"boot.bin\", mode octet, no options");
}

TEST(tftp_Status, ARequestLineStaysShortWhateverTheRequestCarries) {
    // The longest request a datagram holds: a name and thousands of options,
    // every byte of them one that prints as an escape.
    auto f = Facts();
    const std::string hostile(300, '\xFC');
    f.name = hostile;
    f.path = "C:\\TFTP-Root\\" + hostile;
    f.mode = "octet";
    f.asked.clear();
    // The index keeps the 3000 option names distinct.
    for (int i = 0; i < 3000; ++i) f.asked.push_back({"x" + std::to_string(i) + hostile, hostile});
    f.granted = {{"blksize", "1468"}};
    const std::string line = DescribeRequest(f);
    EXPECT_LE(line.size(), 2048u);
    // Six options are spelled out and the other 3000 - 6 = 2994 only counted; the granted part
    // must still follow the cut.
    EXPECT_NE(line.find(" (+2994 more options); granted blksize=1468"), std::string::npos) << line;
    // Seven options leave 7 - 6 = 1 over, which checks the singular "option".
    f.asked.resize(7);
    EXPECT_NE(DescribeRequest(f).find(" (+1 more option); granted"), std::string::npos);
}

TEST(tftp_Status, EveryOutcomeSaysWhatHappened) {
    struct Row {
        Outcome outcome;
        // A fragment that must occur somewhere in the text, not the whole of it.
        const char* part;
    } rows[] = {
        {Outcome::Completed, "Sent \"boot.bin\" to 192.0.2.7:1234: 4096 bytes in 2.00 s (2.00 KB/s), 8 blocks"},
        {Outcome::Probe, "Size probe of \"boot.bin\" by 192.0.2.7:1234: told 4096 bytes"},
        {Outcome::TimedOut, "failed after 4.00 KB in 2.00 s: the client stopped answering (no acknowledgement after 6 tries)"},
        {Outcome::PeerError, "the client ended it with ERROR 3 (Disk full or allocation exceeded): client disk full"},
        {Outcome::LocalError, "read failed: I/O error; the client was told ERROR 0 (Not defined): Read failed"},
        {Outcome::Aborted, "aborted after 4.00 KB in 2.00 s: Server shutting down"},
        {Outcome::Unacknowledged,
         "Transfer of \"boot.bin\" to 192.0.2.7:1234: sent all 4096 bytes in 2.00 s; the client did not acknowledge the last block"},
    };
    for (const auto& r : rows) {
        TransferResult result;
        result.outcome = r.outcome;
        result.bytes = 4096;
        result.blocks = 8;
        if (r.outcome == Outcome::TimedOut) result.detail = "no acknowledgement after 6 tries";
        // The text pairs the received code's standard meaning with the client's own message, so
        // both must show up.
        if (r.outcome == Outcome::PeerError) result.received = {3, "client disk full"};
        // The detail holds the local cause and sent holds what the client was told; the expected
        // line carries both.
        if (r.outcome == Outcome::LocalError) {
            result.detail = "read failed: I/O error";
            result.sent = {ErrorCode::NotDefined, "Read failed"};
        }
        if (r.outcome == Outcome::Aborted) result.detail = "Server shutting down";
        if (r.outcome == Outcome::Unacknowledged) result.detail = "the client did not acknowledge the last block";
        // 4096 bytes over 2.0 s are 2048 bytes a second, hence the 2.00 KB/s in the Completed row.
        const auto text = DescribeEnd(Facts(), result, 2.0);
        EXPECT_NE(text.find(r.part), std::string::npos) << text;
    }
}

TEST(tftp_Status, ProgressAndSizes) {
    // 5 << 20 bytes are 5 MB in units of 1024 * 1024: half of 10 MB, and 2.50 MB/s over 2 s.
    EXPECT_EQ(DescribeProgress(Facts(), 5 << 20, 10 << 20, 2.0),
              "Sending \"boot.bin\" to 192.0.2.7:1234: 5.00 MB of 10.0 MB (50%), 2.50 MB/s");
    // A size told too small (a client's tsize, a file grown while read): no
    // percentage past it, and no out-of-range cast (UBSan would say so).
    EXPECT_EQ(DescribeProgress(Facts(), 163800000, 1, 2.0),
              "Sending \"boot.bin\" to 192.0.2.7:1234: 156.2 MB, more than the 1 byte announced, 78.1 MB/s");
    // A count equal to the announced size still gets its percentage; only a larger one switches to
    // the "more than" wording.
    EXPECT_EQ(DescribeProgress(Facts(), 10 << 20, 10 << 20, 2.0),
              "Sending \"boot.bin\" to 192.0.2.7:1234: 10.0 MB of 10.0 MB (100%), 5.00 MB/s");
    EXPECT_EQ(FormatBytes(1), "1 byte");
    // The last size shown in plain bytes, as the unit changes at 1024; 1536 / 1024 gives the 1.50
    // KB below.
    EXPECT_EQ(FormatBytes(1023), "1023 bytes");
    EXPECT_EQ(FormatBytes(1536), "1.50 KB");
}

}  // namespace

namespace {

TEST(tftp_Status, BindFailuresSayWhatToDo) {
    // The last argument is the program path that the setcap hint repeats.
    const auto denied = DescribeBindFailure("UDP port 69", 69, std::make_error_code(std::errc::permission_denied), "/opt/app");
    EXPECT_EQ(denied,
              "Cannot listen on UDP port 69: permission denied. Ports below 1024 need privileges: run as root or "
              "`setcap cap_net_bind_service=+ep /opt/app`, or use a port above 1023");
    // The same error on a port above 1023 gets no privilege hint, so the path "x" does not appear.
    EXPECT_EQ(DescribeBindFailure("UDP port 6969", 6969, std::make_error_code(std::errc::permission_denied), "x"),
              "Cannot listen on UDP port 6969: permission denied");
    EXPECT_NE(DescribeBindFailure("UDP port 69", 69, std::make_error_code(std::errc::address_in_use), "x").find("already in use"),
              std::string::npos);
}

}  // namespace
