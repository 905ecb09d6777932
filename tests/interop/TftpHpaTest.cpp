// tftp-hpa's client against the engine: plain RFC 1350 transfers (it sends
// no options at all), in octet and netascii mode, IPv6, and the error a user
// sees for a missing file.
#include <random>

#include "tests/interop/Host.h"
#include "tests/interop/InteropTest.h"

using namespace std::chrono_literals;

namespace {

// tftp-hpa 5.2 has no option support: every row asks for nothing, so each
// is a lock-step transfer in 512-byte blocks. It still counts its block
// numbers in 16 bits, so a rollover file wraps them.
const TTransferRow kTftpHpaRows[] = {
    {"Get0", false, 0, {}, {}, true},
    {"Get511", false, 511, {}, {}, true},
    {"Get512", false, 512, {}, {}, true},
    {"Get513", false, 513, {}, {}, true},
    {"GetLarge", false, kLargeSize, {}, {}, true},
    {"GetRollover", false, kRolloverSize, {}, {}, true, {}, 60s},
    {"Put0", true, 0, {}, {}, true},
    {"Put511", true, 511, {}, {}, true},
    {"Put512", true, 512, {}, {}, true},
    {"Put513", true, 513, {}, {}, true},
    {"PutLarge", true, kLargeSize, {}, {}, true},
    {"PutRollover", true, kRolloverSize, {}, {}, true, {}, 60s},
};

class TftpHpaTest : public InteropTest {
protected:
    TftpHpaTest() : InteropTest(kTftpHpa) {}

    // -c must come last; host and port before it set the default peer.
    std::vector<std::string> Tftp(const std::string& mode, const std::string& host, const std::string& command,
                                  const std::string& first, const std::string& second, bool ipv6 = false) const
    {
        std::vector<std::string> argv{program_};
        if (ipv6)
            argv.push_back("-6");
        argv.insert(argv.end(), {"-m", mode, host, std::to_string(server_.Port()), "-c", command, first, second});
        return argv;
    }
};

class TftpHpaTransferTest : public TftpHpaTest, public ::testing::WithParamInterface<TTransferRow> {};

TEST_P(TftpHpaTransferTest, FileArrivesByteExact)
{
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(TftpHpa, TftpHpaTransferTest, ::testing::ValuesIn(kTftpHpaRows),
                         [](const auto& info) { return std::string(info.param.label); });

// Text of many short lines, bare CRs and CR LF pairs among them, long enough
// that line ends fall on every position of a 512-byte block, so the CR and
// the LF (or NUL) of one wire pair land in different DATA packets.
std::vector<std::uint8_t> MakeText(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> text;
    text.reserve(size);
    while (text.size() < size) {
        auto pick = rng() % 16;
        if (pick == 0)
            text.push_back('\n');
        else if (pick == 1)
            text.push_back('\r');
        else if (pick == 2)
            text.insert(text.end(), {'\r', '\n'});
        else
            text.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    }
    text.resize(size);
    return text;
}

// tftp-hpa converts both ways on its side (LF <-> CR LF, CR <-> CR NUL), so
// a text file must arrive as it left, in both directions; a server that
// skipped or doubled its half of the conversion would show up as stray or
// missing CRs.
struct TTextRow {
    const char* label;
    std::size_t size;
};
void PrintTo(const TTextRow& row, std::ostream* os) { *os << row.size << " bytes"; }
const TTextRow kTextRows[] = {{"Short", 100}, {"Blocks", 200 * 1024 + 7}};

class TftpHpaNetasciiTest : public TftpHpaTest, public ::testing::WithParamInterface<TTextRow> {};

TEST_P(TftpHpaNetasciiTest, TextArrivesInLocalFormBothWays)
{
    auto text = MakeText(GetParam().size, GetParam().size);
    WriteFileBytes(server_.Share() / "text.txt", text);
    ASSERT_TRUE(Transfers(Tftp("netascii", "127.0.0.1", "get", "text.txt", (server_.Local() / "text.txt").string()),
                          false));
    EXPECT_EQ(LastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.Local() / "text.txt", text));

    auto upText = MakeText(GetParam().size, GetParam().size + 1);
    WriteFileBytes(server_.Local() / "up.txt", upText);
    ASSERT_TRUE(Transfers(Tftp("netascii", "127.0.0.1", "put", (server_.Local() / "up.txt").string(), "up.txt"),
                          true));
    EXPECT_EQ(LastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.Share() / "up.txt", upText));
}

INSTANTIATE_TEST_SUITE_P(TftpHpa, TftpHpaNetasciiTest, ::testing::ValuesIn(kTextRows),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TftpHpaTest, DownloadAndUploadOverIPv6Loopback)
{
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    auto down = WriteRandomFile(server_.Share() / "v6.bin", 513, 8);
    ASSERT_TRUE(Transfers(Tftp("octet", "::1", "get", "v6.bin", (server_.Local() / "v6.bin").string(), true), false));
    EXPECT_TRUE(HasContent(server_.Local() / "v6.bin", down));
    EXPECT_EQ(server_.Completions().back().peer.PeerIP, "::1");

    auto up = WriteRandomFile(server_.Local() / "v6-up.bin", 1024, 9);
    ASSERT_TRUE(Transfers(Tftp("octet", "::1", "put", (server_.Local() / "v6-up.bin").string(), "v6-up.bin", true),
                          true));
    EXPECT_TRUE(HasContent(server_.Share() / "v6-up.bin", up));
}

// tftp-hpa prints the server's ERROR packet as "Error code N: text".
TEST_F(TftpHpaTest, MissingFileShowsErrorCode1)
{
    ASSERT_TRUE(IsRefused(Tftp("octet", "127.0.0.1", "get", "missing.bin", (server_.Local() / "missing.bin").string()),
                          "Error code 1:"));
}

TEST_F(TftpHpaTest, NameOutsideShareIsRefused)
{
    const auto outside = server_.Share().parent_path() / "outside.bin";
    auto secret = WriteRandomFile(outside, 700, 3);
    WriteRandomFile(server_.Local() / "payload.bin", 700, 4);
    ASSERT_TRUE(IsRefused(Tftp("octet", "127.0.0.1", "get", "../outside.bin", (server_.Local() / "got.bin").string()),
                          "Error code"));
    ASSERT_TRUE(IsRefused(Tftp("octet", "127.0.0.1", "put", (server_.Local() / "payload.bin").string(), "../outside.bin"),
                          "Error code"));
    EXPECT_TRUE(HasContent(outside, secret));
}

} // namespace
