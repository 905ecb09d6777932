// atftp's client against the engine: RFC 2348 blksize, RFC 2349 tsize and
// RFC 7440 windowsize (atftp 0.8 asks for it), both directions.
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// atftp asks for nothing unless told. Its man page offers "tsize enable",
// which it sends literally as the value "enable" on a read request; "tsize 0"
// is the RFC 2349 form.
using Args = std::vector<std::string>;

Args Join(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Args kBlk1428Args{"--option", "blksize 1428"};
const Args kTsizeArgs{"--option", "tsize 0"};
const Args kBlk1428Tsize = Join(kBlk1428Args, kTsizeArgs);
const Option kBlk1428{"blksize", "1428"};
const Option kAskTsize0{"tsize", "0"};
const Option kSize{"tsize", kSizeValue};
const Args kWindow4 = Join(kBlk1428Args, {"--option", "windowsize 4"});
const Args kWindow16 = Join(kBlk1428Args, {"--option", "windowsize 16"});
const Args kWindow8 = Join(kBlk1428Args, {"--option", "windowsize 8"});
const Args kWindow64 = Join(kBlk1428Args, {"--option", "windowsize 64"});
const Args kWindow64Blk8192 = {"--option", "blksize 8192", "--option", "windowsize 64"};

const TransferRow kAtftpRows[] = {
    {"Get0", false, 0, {}, {}, true},
    {"Get511", false, 511, {}, {}, true},
    {"Get512", false, 512, {}, {}, true},
    {"Get513", false, 513, {}, {}, true},
    {"GetLarge", false, kLargeSize, {}, {}, true},
    {"GetRollover", false, kRolloverSize, {}, {}, true, {}, 60s},  // block numbers wrap past 65535 to 0
    // For an empty file the server may leave tsize out (curl cannot take a 0).
    {"GetBlk1428Tsize0", false, 0, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428}},
    {"GetBlk1428TsizeExact", false, 1428 * 5, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428, kSize}},
    {"GetBlk1428TsizeLarge", false, kLargeSize, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428, kSize}},
    {"GetBlk8Tsize", false, 8 * 100 + 3, Join({"--option", "blksize 8"}, kTsizeArgs), {{"blksize", "8"}, kAskTsize0},
     false, {{"blksize", "8"}, kSize}},
    {"GetTsizeEnable", false, 513, {"--option", "tsize enable"}, {{"tsize", "enable"}}},
    {"GetTimeout1", false, 5000, Join(kBlk1428Args, {"--option", "timeout 1"}), {kBlk1428, {"timeout", "1"}}, false,
     {kBlk1428, {"timeout", "1"}}},
    {"GetWindow4", false, kLargeSize, kWindow4, {kBlk1428, {"windowsize", "4"}}, false,
     {kBlk1428, {"windowsize", "4"}}},
    {"GetWindow16Exact", false, 1428 * 16 * 10, kWindow16, {kBlk1428, {"windowsize", "16"}}, false,
     {kBlk1428, {"windowsize", "16"}}},
    {"GetWindow64", false, kLargeSize, kWindow64, {kBlk1428, {"windowsize", "64"}}, false,
     {kBlk1428, {"windowsize", "64"}}},
    // 64 blocks of 8 KiB are half a MiB at once, more than the client's
    // default socket buffer on loopback holds. The server may grant a smaller
    // window (RFC 7440 lets the OACK lower it); if it grants 64 the tail of a
    // window is lost and the transfer goes on through go-back-N recovery. A
    // small file keeps the timeouts that can cost to a few.
    {"GetWindow64Blk8192", false, 384 * 1024 + 1, kWindow64Blk8192, {{"blksize", "8192"}, {"windowsize", "64"}},
     false, {{"blksize", "8192"}}},
    {"Put0", true, 0, {}, {}, true},
    {"Put511", true, 511, {}, {}, true},
    {"Put512", true, 512, {}, {}, true},
    {"Put513", true, 513, {}, {}, true},
    {"PutLarge", true, kLargeSize, {}, {}, true},
    {"PutBlk1428Tsize", true, kLargeSize, kBlk1428Tsize, {kBlk1428, kSize}, false, {kBlk1428, kSize}},
    {"PutBlk1428Exact", true, 1428 * 7, kBlk1428Args, {kBlk1428}, false, {kBlk1428}},
    {"PutWindow8", true, kLargeSize, kWindow8, {kBlk1428, {"windowsize", "8"}}, false,
     {kBlk1428, {"windowsize", "8"}}},
};

class interop_Atftp : public InteropTest {
protected:
    interop_Atftp() : InteropTest(kAtftp) {}

    // atftp --trace prints "received OACK <tsize: 3000, blksize: 1428, >".
    std::optional<std::map<std::string, std::string>> reportedOack(const std::string& output) const override {
        const std::string head = "received OACK <";
        auto at = output.find(head);
        if (at == std::string::npos) return std::nullopt;
        std::string list = output.substr(at + head.size(), output.find('>', at) - at - head.size());
        std::map<std::string, std::string> options;
        std::size_t pos = 0;
        while (true) {
            auto colon = list.find(": ", pos);
            auto comma = list.find(',', colon);
            if (colon == std::string::npos || comma == std::string::npos) break;
            std::string name = list.substr(pos, colon - pos);
            name.erase(0, name.find_first_not_of(' '));
            options[name] = list.substr(colon + 2, comma - colon - 2);
            pos = comma + 1;
        }
        return options;
    }
};

class interop_AtftpTransfer : public interop_Atftp, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_AtftpTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Atftp, interop_AtftpTransfer, ::testing::ValuesIn(kAtftpRows),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(interop_Atftp, MissingFileIsRefused) {
    ASSERT_TRUE(
        isRefused(transferArgv(false, "missing.bin", (server_.local() / "missing.bin").string(), kBlk1428Tsize)));
}

}  // namespace
