// tftp-hpa's client against the engine: plain RFC 1350 transfers (it sends
// no options at all), in octet and netascii mode, and the errors a user sees.
#include <random>

#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// tftp-hpa 5.2 has no option support: every row asks for nothing, so each
// is a lock-step transfer in 512-byte blocks. It still counts its block
// numbers in 16 bits, so a rollover file wraps them.
const TransferRow kTftpHpaRows[] = {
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

class interop_TftpHpa : public InteropTest {
protected:
    interop_TftpHpa() : InteropTest(kTftpHpa) {}
};

class interop_TftpHpaTransfer : public interop_TftpHpa, public ::testing::WithParamInterface<TransferRow> {};

TEST_P(interop_TftpHpaTransfer, FileArrivesByteExact) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(TftpHpa, interop_TftpHpaTransfer, ::testing::ValuesIn(kTftpHpaRows),
                         [](const auto& row) { return std::string(row.param.label); });

// Text of many short lines, bare CRs and CR LF pairs among them, long enough
// that line ends fall on every position of a 512-byte block, so the CR and
// the LF (or NUL) of one wire pair land in different DATA packets.
std::vector<std::uint8_t> MakeText(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> text;
    text.reserve(size);
    while (text.size() < size) {
        auto pick = rng() % 16;
        if (pick == 0) text.push_back('\n');
        else if (pick == 1) text.push_back('\r');
        else if (pick == 2) text.insert(text.end(), {'\r', '\n'});
        else text.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    }
    text.resize(size);
    return text;
}

// tftp-hpa converts both ways on its side (LF <-> CR LF, CR <-> CR NUL), so
// a text file must arrive as it left, in both directions; a server that
// skipped or doubled its half of the conversion would show up as stray or
// missing CRs.
struct TextRow {
    const char* label;
    std::size_t size;
};
void PrintTo(const TextRow& row, std::ostream* os) { *os << row.size << " bytes"; }
const TextRow kTextRows[] = {{"Short", 100}, {"Blocks", 200 * 1024 + 7}};

// A later -m overrides the octet the command line starts with.
const std::vector<std::string> kNetascii{"-m", "netascii"};

class interop_TftpHpaNetascii : public interop_TftpHpa, public ::testing::WithParamInterface<TextRow> {};

TEST_P(interop_TftpHpaNetascii, TextArrivesInLocalFormBothWays) {
    auto text = MakeText(GetParam().size, GetParam().size);
    WriteFileBytes(server_.share() / "text.txt", text);
    ASSERT_TRUE(transfers(transferArgv(false, "text.txt", (server_.local() / "text.txt").string(), kNetascii), false));
    EXPECT_EQ(lastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.local() / "text.txt", text));

    auto upText = MakeText(GetParam().size, GetParam().size + 1);
    WriteFileBytes(server_.local() / "up.txt", upText);
    ASSERT_TRUE(transfers(transferArgv(true, "up.txt", (server_.local() / "up.txt").string(), kNetascii), true));
    EXPECT_EQ(lastRequest().mode, "netascii");
    EXPECT_TRUE(HasContent(server_.share() / "up.txt", upText));
}

INSTANTIATE_TEST_SUITE_P(TftpHpa, interop_TftpHpaNetascii, ::testing::ValuesIn(kTextRows),
                         [](const auto& row) { return std::string(row.param.label); });

// tftp-hpa prints the server's ERROR packet as "Error code N: text".
TEST_F(interop_TftpHpa, MissingFileShowsErrorCode1) {
    ASSERT_TRUE(
        isRefused(transferArgv(false, "missing.bin", (server_.local() / "missing.bin").string()), "Error code 1:"));
}

TEST_F(interop_TftpHpa, NameOutsideShareIsRefused) {
    const auto outside = server_.share().parent_path() / "outside.bin";
    auto secret = WriteRandomFile(outside, 700, 3);
    WriteRandomFile(server_.local() / "payload.bin", 700, 4);
    ASSERT_TRUE(
        isRefused(transferArgv(false, "../outside.bin", (server_.local() / "got.bin").string()), "Error code 2:"));
    ASSERT_TRUE(
        isRefused(transferArgv(true, "../outside.bin", (server_.local() / "payload.bin").string()), "Error code 2:"));
    EXPECT_TRUE(HasContent(outside, secret));
}

}  // namespace
