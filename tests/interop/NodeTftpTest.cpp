// npm's "tftp" client against the engine: windowed downloads and uploads at
// several window and block sizes, empty files and exact multiples of the
// block size, byte-exact. It writes what it receives in window order, so a
// server that sends more than the window it granted corrupts its files.
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// The client asks for blksize (1468 unless told), windowsize (4 unless
// told), rollover and tsize (0 on a read, the file's size on a write) on
// every request, and falls back to RFC 1350 when the server grants none.
const Option kAskTsize0{"tsize", "0"};
const Option kSize{"tsize", kSizeValue};
const Option kBlk1468{"blksize", "1468"};
Option Window(const char* n) { return {"windowsize", n}; }

// The windowed downloads pass only while no DATA but the last of a window
// is lost: the client hands on a window's blocks in the order they arrived
// (a block resent into a gap lands after the blocks behind it, and the file
// is wrong from there, though the client reports success), and after its
// own timer (3 s, 3 retries) fires inside a window it moves its window's
// start but never its end, so it can never take a whole window again and
// gives up with "Timed out" about 12 s later. RelayTest.cpp shows both (the
// disabled NodeWindowDataLost row) and the losses it does survive. On
// loopback a block is lost only to an overfull receive buffer, or the timer
// fires when the client is held off its CPU for 3 s: such a failure reads
// "node tftp: Timed out" or a byte mismatch, with the server's resends in
// its status line.
const TransferRow kNodeRows[] = {
    {"Get0", false, 0, {}, {kAskTsize0, kBlk1468, Window("4")}},
    {"Get1467", false, 1467, {}, {kAskTsize0, kBlk1468}},
    {"Get1468Exact", false, 1468, {}, {kAskTsize0, kBlk1468}},
    {"GetWin1Large", false, kLargeSize, {"windowSize=1"}, {Window("1")}},
    {"GetWin4Large", false, kLargeSize, {}, {Window("4")}},
    {"GetWin8Large", false, kLargeSize, {"windowSize=8"}, {Window("8")}},
    {"GetWin16Exact", false, 1468 * 16 * 40, {"windowSize=16"}, {Window("16")}},
    {"GetWin64Large", false, kLargeSize, {"windowSize=64"}, {Window("64")}},
    {"GetBlk512Win8Exact", false, 512 * 8 * 25, {"windowSize=8", "blockSize=512"}, {{"blksize", "512"}, Window("8")}},
    // The server grants less than asked to fit the client's socket buffer
    // (3 of 8 at 65464-byte blocks) and must then keep to its grant.
    {"GetBlk65464Win8", false, 8 * 1024 * 1024, {"windowSize=8", "blockSize=65464"},
     {{"blksize", "65464"}, Window("8")}},
    {"GetBlk65464Win16", false, 65464 * 16 * 4, {"windowSize=16", "blockSize=65464"},
     {{"blksize", "65464"}, Window("16")}},
    {"Put0", true, 0, {}, {kSize, kBlk1468}},
    {"Put1468Exact", true, 1468 * 3, {}, {kSize, kBlk1468}},
    {"PutWin4Large", true, kLargeSize, {}, {kSize, Window("4")}},
    {"PutWin16Large", true, kLargeSize, {"windowSize=16"}, {kSize, Window("16")}},
    {"PutBlk512Win8Exact", true, 512 * 8 * 25, {"windowSize=8", "blockSize=512"}, {kSize, {"blksize", "512"}}},
};

class interop_NodeTftp : public InteropTest {
protected:
    interop_NodeTftp() : InteropTest(kNodeTftp) {}
};

class interop_NodeTftpTransfer : public interop_NodeTftp, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_NodeTftpTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(NodeTftp, interop_NodeTftpTransfer, ::testing::ValuesIn(kNodeRows),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(interop_NodeTftp, MissingFileIsRefused) {
    ASSERT_TRUE(isRefused(transferArgv(false, "missing.bin", (server_.local() / "missing.bin").string(), {})));
}

}  // namespace
