// curl's TFTP client against the engine: downloads and uploads across sizes
// and block sizes, option-free requests, names, netascii's wire form, and the
// errors a user sees.
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// curl asks for tsize, blksize (512 unless told) and timeout on every request
// unless --tftp-no-options; on an upload its tsize is the file's size, which
// the server echoes (RFC 2349), and on a download the server answers the
// file's size. Sizes sit at and around block multiples.
const Option kAsk512{"blksize", "512"};
const Option kSize{"tsize", kSizeValue};
const Option kBlk1468{"blksize", "1468"};
const Option kBlk8192{"blksize", "8192"};
const Option kBlk65464{"blksize", "65464"};
// An empty file is the exception: curl rejects a tsize of 0 in an OACK
// ("invalid tsize -:0:- value in OACK packet") although RFC 2349 allows it,
// so the server must leave tsize out of its answer for an empty file.
const TransferRow kCurlRows[] = {
    {"Get0", false, 0, {}, {kAsk512, {"tsize", "0"}}},
    {"Get511", false, 511, {}, {kAsk512}, false, {kSize}},
    {"Get512", false, 512, {}, {kAsk512}, false, {kSize}},
    {"Get513", false, 513, {}, {kAsk512}, false, {kSize}},
    {"GetLarge", false, kLargeSize, {}, {kAsk512}, false, {kSize}},
    {"GetBlk1468Exact", false, 1468 * 3, {"--tftp-blksize", "1468"}, {kBlk1468}, false, {kBlk1468, kSize}},
    {"GetBlk1468Large", false, kLargeSize, {"--tftp-blksize", "1468"}, {kBlk1468}, false, {kBlk1468, kSize}},
    {"GetBlk8192", false, kLargeSize, {"--tftp-blksize", "8192"}, {kBlk8192}, false, {kBlk8192}},
    {"GetBlk65464Exact", false, 65464 * 40, {"--tftp-blksize", "65464"}, {kBlk65464}, false, {kBlk65464}},
    {"GetBlk65464Large", false, kLargeSize, {"--tftp-blksize", "65464"}, {kBlk65464}, false, {kBlk65464}},
    {"GetNoOptions0", false, 0, {"--tftp-no-options"}, {}, true},
    {"GetNoOptions512", false, 512, {"--tftp-no-options"}, {}, true},
    {"GetNoOptionsLarge", false, kLargeSize, {"--tftp-no-options"}, {}, true},
    {"GetRollover", false, kRolloverSize, {}, {kAsk512}, false, {kSize}, std::chrono::seconds(60)},
    {"Put0", true, 0, {}, {kAsk512, kSize}, false, {kSize}},
    {"Put511", true, 511, {}, {kAsk512, kSize}, false, {kSize}},
    {"Put512", true, 512, {}, {kAsk512, kSize}, false, {kSize}},
    {"Put513", true, 513, {}, {kAsk512, kSize}, false, {kSize}},
    {"PutLarge", true, kLargeSize, {}, {kAsk512, kSize}, false, {kSize}},
    {"PutBlk1468Exact", true, 1468 * 3, {"--tftp-blksize", "1468"}, {kBlk1468, kSize}, false, {kBlk1468}},
    {"PutBlk8192", true, kLargeSize, {"--tftp-blksize", "8192"}, {kBlk8192, kSize}, false, {kBlk8192}},
    {"PutBlk65464", true, kLargeSize, {"--tftp-blksize", "65464"}, {kBlk65464, kSize}, false, {kBlk65464}},
    {"PutNoOptions512", true, 512, {"--tftp-no-options"}, {}, true},
    {"PutNoOptionsLarge", true, kLargeSize, {"--tftp-no-options"}, {}, true},
    {"PutRollover", true, kRolloverSize, {}, {kAsk512, kSize}, false, {}, std::chrono::seconds(60)},
};

class interop_Curl : public InteropTest {
protected:
    interop_Curl() : InteropTest(kCurl) {}

    std::string url(const std::string& host, const std::string& name) const {
        return "tftp://" + host + ":" + std::to_string(server_.port()) + "/" + name;
    }

    // -sS: quiet but for errors, which then land in the failure message.
    std::vector<std::string> curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {program_, "-sS", "--max-time", "60"});
        return args;
    }

    // curl -v prints "* got option=(blksize) value=(1468)" for each OACK option.
    std::optional<std::map<std::string, std::string>> reportedOack(const std::string& output) const override {
        std::map<std::string, std::string> options;
        const std::string head = "got option=(";
        for (auto at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
            auto nameEnd = output.find(") value=(", at);
            auto valueEnd = output.find(')', nameEnd + 9);
            if (nameEnd == std::string::npos || valueEnd == std::string::npos) break;
            options[output.substr(at + head.size(), nameEnd - at - head.size())] =
                output.substr(nameEnd + 9, valueEnd - nameEnd - 9);
        }
        if (options.empty()) return std::nullopt;
        return options;
    }
};

class interop_CurlTransfer : public interop_Curl, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_CurlTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Curl, interop_CurlTransfer, ::testing::ValuesIn(kCurlRows),
                         [](const auto& row) { return std::string(row.param.label); });

// curl maps the server's ERROR codes to its own exit codes: 68 for TFTP
// error 1 (file not found), 69 for error 2 (access violation).
constexpr int kCurlTftpNotFound = 68;
constexpr int kCurlTftpPermission = 69;

TEST_F(interop_Curl, MissingFileIsFileNotFound) {
    const auto local = server_.local() / "missing.bin";
    ASSERT_TRUE(isRefused(curl({url("127.0.0.1", "missing.bin"), "-o", local.string()})));
    EXPECT_EQ(lastRun_.exitCode, kCurlTftpNotFound) << context();
}

// A file the server may not replace (here a directory of that name) is an
// access violation, and nothing of it is disturbed.
TEST_F(interop_Curl, UploadOverUnwritableNameIsAccessViolation) {
    std::filesystem::create_directory(server_.share() / "adir");
    WriteRandomFile(server_.local() / "adir", 600, 2);
    ASSERT_TRUE(isRefused(curl({"-T", (server_.local() / "adir").string(), url("127.0.0.1", "adir")})));
    EXPECT_EQ(lastRun_.exitCode, kCurlTftpPermission) << context();
    EXPECT_TRUE(std::filesystem::is_directory(server_.share() / "adir"));
}

// Names that stay inside the share but are more than a plain word: a
// subdirectory with either separator, blanks and UTF-8, a leading separator.
// Both ways, byte-exact.
struct InsideName {
    const char* label;
    const char* urlPath;  ///< as curl is given it, percent-encoded
    const char* sharePath;  ///< where the file lives, relative to the share
};
void PrintTo(const InsideName& name, std::ostream* os) { *os << name.urlPath; }
const InsideName kInsideNames[] = {
    {"SubdirSlash", "sub/in.bin", "sub/in.bin"},
    {"SubdirBackslash", "sub%5Cin.bin", "sub/in.bin"},
    {"BlanksAndUtf8", "my%20file%20%C3%A9.bin", "my file \xC3\xA9.bin"},
    // A leading separator is the share's root, as GRUB's names need.
    {"LeadingSlash", "%2Fsub%2Fin.bin", "sub/in.bin"},
    {"LeadingBackslash", "%5Csub%5Cin.bin", "sub/in.bin"},
};

class interop_CurlInsideName : public interop_Curl, public ::testing::WithParamInterface<InsideName> {};

TEST_P(interop_CurlInsideName, ServedBothWays) {
    std::filesystem::create_directory(server_.share() / "sub");
    const auto inShare = server_.share() / GetParam().sharePath;
    auto down = WriteRandomFile(inShare, 3000, 11);
    ASSERT_TRUE(
        transfers(curl({url("127.0.0.1", GetParam().urlPath), "-o", (server_.local() / "down.bin").string()}), false));
    EXPECT_TRUE(HasContent(server_.local() / "down.bin", down));

    auto up = WriteRandomFile(server_.local() / "up.bin", 3001, 12);
    ASSERT_TRUE(
        transfers(curl({"-T", (server_.local() / "up.bin").string(), url("127.0.0.1", GetParam().urlPath)}), true));
    EXPECT_TRUE(HasContent(inShare, up));
}

INSTANTIATE_TEST_SUITE_P(Curl, interop_CurlInsideName, ::testing::ValuesIn(kInsideNames),
                         [](const auto& row) { return std::string(row.param.label); });

// Names that would leave the share, as curl sends them (percent-decoded,
// --path-as-is so curl keeps the dots). Each is refused in both directions as
// an access violation, whether or not something of that name exists (a
// client must not learn what is on the disk outside the share), and the file
// beside the share stays untouched.
struct HostileName {
    const char* label;
    const char* urlPath;  ///< after "tftp://host:port/"
};
void PrintTo(const HostileName& name, std::ostream* os) { *os << name.urlPath; }
const HostileName kHostileNames[] = {
    {"ParentSlash", "../outside.bin"},
    {"ParentBackslash", "..%5Coutside.bin"},
    {"InnerParent", "sub/../../outside.bin"},
    // A leading separator is the share's root: a climb from there leaves it.
    {"LeadingSlashParent", "%2F..%2Foutside.bin"},
    {"LeadingBackslashParent", "%5C..%5Coutside.bin"},
    {"DriveLetter", "C:outside.bin"},
    {"Stream", "inside.bin:stream"},
};

class interop_CurlHostileName : public interop_Curl, public ::testing::WithParamInterface<HostileName> {};

TEST_P(interop_CurlHostileName, RefusedBothWaysAndNothingOutsideChanges) {
    const auto outside = server_.share().parent_path() / "outside.bin";
    auto secret = WriteRandomFile(outside, 700, 3);
    std::filesystem::create_directory(server_.share() / "sub");
    const std::string hostileUrl = url("127.0.0.1", GetParam().urlPath);

    ASSERT_TRUE(isRefused(curl({"--path-as-is", hostileUrl, "-o", (server_.local() / "got.bin").string()})));
    EXPECT_EQ(lastRun_.exitCode, kCurlTftpPermission) << context();

    WriteRandomFile(server_.local() / "payload.bin", 700, 4);
    ASSERT_TRUE(isRefused(curl({"--path-as-is", "-T", (server_.local() / "payload.bin").string(), hostileUrl})));
    EXPECT_EQ(lastRun_.exitCode, kCurlTftpPermission) << context();
    EXPECT_TRUE(HasContent(outside, secret));
    EXPECT_FALSE(std::filesystem::exists(server_.share() / "inside.bin"));
}

INSTANTIATE_TEST_SUITE_P(Curl, interop_CurlHostileName, ::testing::ValuesIn(kHostileNames),
                         [](const auto& row) { return std::string(row.param.label); });

// curl sends netascii's bytes as they are on the wire and stores what it
// receives untouched, so it shows the engine's conversion itself: LF goes out
// as CR LF and a bare CR as CR NUL (RFC 1350 and the Telnet NVT rules it cites),
// and an upload comes back to the local form.
TEST_F(interop_Curl, NetasciiWireFormIsCrLfAndCrNul) {
    using namespace std::string_literals;
    const std::string local = "one\ntwo\r\nbare\rcr\n\nend"s;
    const std::string wire = "one\r\ntwo\r\0\r\nbare\r\0cr\r\n\r\nend"s;
    const std::vector<std::uint8_t> localBytes(local.begin(), local.end());
    const std::vector<std::uint8_t> wireBytes(wire.begin(), wire.end());
    WriteFileBytes(server_.share() / "text.txt", localBytes);
    ASSERT_TRUE(transfers(
        curl({url("127.0.0.1", "text.txt;mode=netascii"), "-o", (server_.local() / "wire.txt").string()}), false));
    EXPECT_EQ(lastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.local() / "wire.txt", wireBytes));

    WriteFileBytes(server_.local() / "wire-up.txt", wireBytes);
    ASSERT_TRUE(transfers(
        curl({"-T", (server_.local() / "wire-up.txt").string(), url("127.0.0.1", "text-up.txt;mode=netascii")}), true));
    EXPECT_EQ(lastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.share() / "text-up.txt", localBytes));
}

}  // namespace
