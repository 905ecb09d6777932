// Busybox's tftp applet against the engine: the client of small systems and
// boot environments, octet only, with its -b block size option.
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// Busybox asks for tsize on every request (0 on a read, the file's size on
// a write) and for blksize only when -b is given.
const Option kAskTsize0{"tsize", "0"};
const Option kSize{"tsize", kSizeValue};
const TransferRow kBusyboxRows[] = {
    {"Get0", false, 0, {}, {kAskTsize0}},
    {"Get511", false, 511, {}, {kAskTsize0}},
    {"Get512", false, 512, {}, {kAskTsize0}},
    {"Get513", false, 513, {}, {kAskTsize0}},
    {"GetLarge", false, kLargeSize, {}, {kAskTsize0}},
    {"GetBlk1024Exact", false, 1024 * 9, {"-b", "1024"}, {{"blksize", "1024"}, kAskTsize0}},
    {"GetBlk8192", false, kLargeSize, {"-b", "8192"}, {{"blksize", "8192"}}},
    {"GetBlk65464", false, kLargeSize, {"-b", "65464"}, {{"blksize", "65464"}}},
    {"Put0", true, 0, {}, {kSize}},
    {"Put511", true, 511, {}, {kSize}},
    {"Put512", true, 512, {}, {kSize}},
    {"Put513", true, 513, {}, {kSize}},
    {"PutLarge", true, kLargeSize, {}, {kSize}},
    {"PutBlk1024Exact", true, 1024 * 9, {"-b", "1024"}, {{"blksize", "1024"}, kSize}},
    {"PutBlk8192", true, kLargeSize, {"-b", "8192"}, {{"blksize", "8192"}, kSize}},
    {"PutRollover", true, kRolloverSize, {}, {kSize}, false, {}, 60s},
};

class interop_Busybox : public InteropTest {
protected:
    interop_Busybox() : InteropTest(kBusyboxTftp) {}
};

class interop_BusyboxTransfer : public interop_Busybox, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_BusyboxTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Busybox, interop_BusyboxTransfer, ::testing::ValuesIn(kBusyboxRows),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(interop_Busybox, MissingFileIsRefused) {
    ASSERT_TRUE(isRefused(transferArgv(false, "missing.bin", (server_.local() / "missing.bin").string(), {})));
}

}  // namespace
