// atftp's client against the engine: RFC 2348 blksize, RFC 2349 tsize and
// RFC 7440 windowsize (atftp 0.8 asks for it), both directions.
#include "tests/interop/InteropTest.h"

using namespace std::chrono_literals;

namespace {

// atftp asks for nothing unless told. Its man page offers "tsize enable",
// which it sends literally as the value "enable" on a read request; "tsize 0"
// is the RFC 2349 form.
using TOption = std::pair<std::string, std::string>;
using TArgs = std::vector<std::string>;

TArgs Join(TArgs a, const TArgs& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const TArgs kBlk1428Args{"--option", "blksize 1428"};
const TArgs kTsizeArgs{"--option", "tsize 0"};
const TArgs kBlk1428Tsize = Join(kBlk1428Args, kTsizeArgs);
const TOption kBlk1428{"blksize", "1428"};
const TOption kAskTsize0{"tsize", "0"};
const TOption kSize{"tsize", kSizeValue};
const TArgs kWindow4 = Join(kBlk1428Args, {"--option", "windowsize 4"});
const TArgs kWindow16 = Join(kBlk1428Args, {"--option", "windowsize 16"});
const TArgs kWindow8 = Join(kBlk1428Args, {"--option", "windowsize 8"});
const TArgs kWindow64 = {"--option", "blksize 8192", "--option", "windowsize 64"};

const TTransferRow kAtftpRows[] = {
    {"Get0", false, 0, {}, {}, true},
    {"Get511", false, 511, {}, {}, true},
    {"Get512", false, 512, {}, {}, true},
    {"Get513", false, 513, {}, {}, true},
    {"GetLarge", false, kLargeSize, {}, {}, true},
    {"GetBlk1428Tsize0", false, 0, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428, kSize}},
    {"GetBlk1428TsizeExact", false, 1428 * 5, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428, kSize}},
    {"GetBlk1428TsizeLarge", false, kLargeSize, kBlk1428Tsize, {kBlk1428, kAskTsize0}, false, {kBlk1428, kSize}},
    {"GetBlk8Tsize", false, 8 * 100 + 3, Join({"--option", "blksize 8"}, kTsizeArgs), {{"blksize", "8"}, kAskTsize0},
     false, {{"blksize", "8"}, kSize}},
    {"GetTsizeEnable", false, 513, {"--option", "tsize enable"}, {{"tsize", "enable"}}},
    {"GetWindow4", false, kLargeSize, kWindow4, {kBlk1428, {"windowsize", "4"}}, false,
     {kBlk1428, {"windowsize", "4"}}},
    {"GetWindow16Exact", false, 1428 * 16 * 10, kWindow16, {kBlk1428, {"windowsize", "16"}}, false,
     {kBlk1428, {"windowsize", "16"}}},
    {"GetWindow64Blk8192", false, kLargeSize, kWindow64, {{"blksize", "8192"}, {"windowsize", "64"}}, false,
     {{"blksize", "8192"}, {"windowsize", "64"}}},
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

class AtftpTest : public InteropTest {
protected:
    AtftpTest() : InteropTest(kAtftp) {}

    std::vector<std::string> TransferArgv(bool upload, const std::string& remote, const std::string& local,
                                          const std::vector<std::string>& args) const override
    {
        // --trace prints every packet, the server's OACK included.
        std::vector<std::string> argv{program_, "--trace", upload ? "--put" : "--get", "-r", remote, "-l", local};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(server_.Port())});
        return argv;
    }

    // "received OACK <tsize: 3000, blksize: 1428, >"
    bool ReportsGrant(const std::string& output, const std::string& option, const std::string& value) const override
    {
        auto at = output.find("received OACK <");
        if (at == std::string::npos)
            return false;
        std::string line = output.substr(at, output.find('\n', at) - at);
        return line.find(" " + option + ": " + value + ",") != std::string::npos
               || line.find("<" + option + ": " + value + ",") != std::string::npos;
    }
};

class AtftpTransferTest : public AtftpTest, public ::testing::WithParamInterface<TTransferRow> {};

TEST_P(AtftpTransferTest, FileArrivesByteExact)
{
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Atftp, AtftpTransferTest, ::testing::ValuesIn(kAtftpRows),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AtftpTest, MissingFileIsRefused)
{
    ASSERT_TRUE(IsRefused(TransferArgv(false, "missing.bin", (server_.Local() / "missing.bin").string(), kBlk1428Tsize)));
}

} // namespace
