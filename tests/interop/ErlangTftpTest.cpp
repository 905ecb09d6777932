// Erlang/OTP's tftp client against the engine: lock-step transfers with and
// without options, empty files and exact multiples of the block size,
// byte-exact. The client fails an OACK that leaves out an option it asked
// for, tsize included, so an empty file must be answered tsize=0.
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// The client asks for exactly the options it is given, none by default.
const Option kAskTsize0{"tsize", "0"};
const Option kSize{"tsize", kSizeValue};
const Option kBlk1468{"blksize", "1468"};

const TransferRow kErlangRows[] = {
    {"Get0", false, 0, {"tsize=0"}, {kAskTsize0}},
    {"Get0Blk1468", false, 0, {"tsize=0", "blksize=1468"}, {kAskTsize0, kBlk1468}},
    {"Get0NoOptions", false, 0, {}, {}, true},
    {"Get511", false, 511, {"tsize=0"}, {kAskTsize0}},
    {"Get512Exact", false, 512, {"tsize=0"}, {kAskTsize0}},
    {"Get513", false, 513, {"tsize=0"}, {kAskTsize0}},
    {"GetLarge", false, kLargeSize, {"tsize=0"}, {kAskTsize0}},
    {"GetBlk1468Exact", false, 1468 * 30, {"tsize=0", "blksize=1468"}, {kAskTsize0, kBlk1468}},
    {"GetBlk1468Large", false, kLargeSize, {"blksize=1468"}, {kBlk1468}},
    {"Put0", true, 0, {"tsize=0"}, {kSize}},
    {"Put512Exact", true, 512, {"tsize=512"}, {kSize}},
    {"Put513NoOptions", true, 513, {}, {}, true},
    {"PutBlk1468Exact", true, 1468 * 30, {"tsize=44040", "blksize=1468"}, {kSize, kBlk1468}},
    {"PutBlk1468Large", true, kLargeSize, {"blksize=1468"}, {kBlk1468}},
};

class interop_ErlangTftp : public InteropTest {
protected:
    interop_ErlangTftp() : InteropTest(kErlangTftp) {}
};

class interop_ErlangTftpTransfer : public interop_ErlangTftp, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_ErlangTftpTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(ErlangTftp, interop_ErlangTftpTransfer, ::testing::ValuesIn(kErlangRows),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(interop_ErlangTftp, MissingFileIsRefused) {
    ASSERT_TRUE(isRefused(transferArgv(false, "missing.bin", (server_.local() / "missing.bin").string(), {})));
}

}  // namespace
