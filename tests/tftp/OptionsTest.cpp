// Option negotiation from a table, bounds at their edges.
#include <gtest/gtest.h>

#include "tftp/Options.h"

using namespace tftp;

namespace {

// One negotiation: op, asked and limits go in, oack and params must come out. An option missing
// from oack was dropped, and its value in params then stays at the default that P() gives.
struct Row {
    const char* what;
    Opcode op;
    std::vector<Option> asked;
    ServerLimits limits;
    std::vector<Option> oack;
    TransferParams params;
};
// Named by its label, so test names stay the same from build to build
// (gtest would otherwise print the struct's bytes, pointers included).
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// The defaults are wide enough not to bind in rows that test something else: the largest block, an
// unknown file size (-1) and a 16 MiB window budget. The arguments are positional, so a row that
// changes only the budget must spell out the other two, as in Limits(65464, -1, 100).
ServerLimits Limits(std::uint16_t maxBlock = 65464, std::int64_t size = -1, std::uint64_t window = 16u << 20) {
    ServerLimits l;
    l.maxBlockSize = maxBlock;
    l.fileSize = size;
    l.windowBudget = window;
    return l;
}

// The defaults are the state with no option granted: 512-byte blocks, one block per window,
// timeout 0, size unknown. The order must stay that of the fields of TransferParams, which are
// filled by position.
TransferParams P(std::uint16_t blk = 512, std::uint16_t win = 1, std::uint16_t timeout = 0, std::int64_t tsize = -1) {
    return {blk, win, timeout, tsize};
}

class tftp_Negotiation : public testing::TestWithParam<Row> {};

TEST_P(tftp_Negotiation, GrantsWhatTheRfcsAllow) {
    const auto& r = GetParam();
    // Both halves are compared because either could be wrong alone: an option may be answered but
    // not applied, or applied but not answered. The vector comparison also covers the order and
    // spelling of the answered names.
    const auto n = Negotiate(r.op, r.asked, r.limits);
    EXPECT_EQ(n.accepted, r.oack) << r.what;
    EXPECT_EQ(n.params, r.params) << r.what;
}

const Opcode R = Opcode::Rrq, W = Opcode::Wrq;

// A value under the range drops the option, while one over it is lowered for blksize (65465 to
// 65464) and windowsize (65536 to 65535); timeout is dropped on both sides, at 0 and at 256. The
// budget charges a block more than its payload: 16384 bytes hold 16 blocks of 1024, yet the window
// granted is 8. It never goes below 1, even with a budget of 100 for a 512-byte block.
INSTANTIATE_TEST_SUITE_P(
    tftp_Options, tftp_Negotiation,
    testing::Values(
        Row{"nothing asked", R, {}, Limits(), {}, P()},
        Row{"blksize 8 lowest", R, {{"blksize", "8"}}, Limits(), {{"blksize", "8"}}, P(8)},
        Row{"blksize 7 ignored", R, {{"blksize", "7"}}, Limits(), {}, P()},
        Row{"blksize 65464 highest", R, {{"blksize", "65464"}}, Limits(), {{"blksize", "65464"}}, P(65464)},
        Row{"blksize 65465 lowered", R, {{"blksize", "65465"}}, Limits(), {{"blksize", "65464"}}, P(65464)},
        Row{"blksize capped by MTU", R, {{"blksize", "8192"}}, Limits(1468), {{"blksize", "1468"}}, P(1468)},
        Row{"blksize not a number", R, {{"blksize", "12a"}}, Limits(), {}, P()},
        Row{"blksize signed", R, {{"blksize", "+1024"}}, Limits(), {}, P()},
        Row{"blksize absurd", R, {{"blksize", "99999999999999999999999"}}, Limits(), {}, P()},
        Row{"timeout 1 and 255", R, {{"timeout", "1"}}, Limits(), {{"timeout", "1"}}, P(512, 1, 1)},
        Row{"timeout 255", R, {{"timeout", "255"}}, Limits(), {{"timeout", "255"}}, P(512, 1, 255)},
        Row{"timeout 0 ignored", R, {{"timeout", "0"}}, Limits(), {}, P()},
        Row{"timeout 256 ignored", R, {{"timeout", "256"}}, Limits(), {}, P()},
        Row{"tsize RRQ answered with size", R, {{"tsize", "0"}}, Limits(65464, 123456), {{"tsize", "123456"}}, P(512, 1, 0, 123456)},
        Row{"tsize RRQ size unknown dropped", R, {{"tsize", "0"}}, Limits(65464, -1), {}, P()},
        Row{"tsize RRQ empty file answered 0", R, {{"tsize", "0"}}, Limits(65464, 0), {{"tsize", "0"}}, P(512, 1, 0, 0)},
        Row{"tsize RRQ empty file, curl's request: left out", R, {{"tsize", "0"}, {"blksize", "512"}, {"TIMEOUT", "6"}}, Limits(65464, 0), {{"blksize", "512"}, {"TIMEOUT", "6"}}, P(512, 1, 6, -1)},
        Row{"tsize RRQ empty file, curl's options in another order: answered 0", R, {{"blksize", "512"}, {"tsize", "0"}, {"timeout", "6"}}, Limits(65464, 0), {{"blksize", "512"}, {"tsize", "0"}, {"timeout", "6"}}, P(512, 1, 6, 0)},
        Row{"tsize WRQ echoed", W, {{"tsize", "987654321"}}, Limits(), {{"tsize", "987654321"}}, P(512, 1, 0, 987654321)},
        Row{"windowsize 1", R, {{"windowsize", "1"}}, Limits(), {{"windowsize", "1"}}, P(512, 1)},
        Row{"windowsize 0 ignored", R, {{"windowsize", "0"}}, Limits(), {}, P()},
        Row{"windowsize 65535", R, {{"windowsize", "65535"}}, Limits(65464, -1, 1ull << 40), {{"windowsize", "65535"}}, P(512, 65535)},
        Row{"windowsize 65536 lowered", R, {{"windowsize", "65536"}}, Limits(65464, -1, 1ull << 40), {{"windowsize", "65535"}}, P(512, 65535)},
        Row{"windowsize bounded by the client's buffer", R, {{"blksize", "1024"}, {"windowsize", "64"}},
            Limits(65464, -1, 16 * 1024), {{"blksize", "1024"}, {"windowsize", "8"}}, P(1024, 8)},
        Row{"a tiny buffer still allows lock-step", R, {{"windowsize", "64"}}, Limits(65464, -1, 100),
            {{"windowsize", "1"}}, P(512, 1)},
        Row{"names any case, spelling kept, order kept", R,
            {{"WindowSize", "4"}, {"TSIZE", "0"}, {"BlkSize", "1024"}}, Limits(65464, 10),
            {{"WindowSize", "4"}, {"TSIZE", "10"}, {"BlkSize", "1024"}}, P(1024, 4, 0, 10)},
        Row{"unknown options ignored", R, {{"multicast", ""}, {"utimeout", "500"}, {"blksize", "1400"}}, Limits(),
            {{"blksize", "1400"}}, P(1400)},
        Row{"repeat ignored, first wins", R, {{"blksize", "1000"}, {"BLKSIZE", "2000"}}, Limits(), {{"blksize", "1000"}}, P(1000)}));

// Measured on Linux loopback with the default 212992-byte buffer: these
// windows arrived whole, one more block size step lost datagrams.
TEST(tftp_Options, WindowThatFitsTheDefaultBuffer) {
    // The window must lie in the range from fits up to, but not including, overflows. Payload
    // alone doesn't decide it: 24 blocks of 8192 are 196608 bytes, less than the buffer, and still
    // overflow it.
    struct FitRow {
        std::uint16_t block;
        std::uint64_t fits, overflows;
    } rows[] = {{1468, 64, 100}, {4096, 32, 48}, {8192, 16, 24}, {16384, 8, 16}, {65464, 3, 4}};
    for (const auto& r : rows) {
        const auto w = WindowThatFits(r.block, 212992);
        EXPECT_GE(w, r.fits) << r.block;
        EXPECT_LT(w, r.overflows) << r.block;
    }
}

// The second argument is the largest value accepted, itself included: with 10, "10" parses and
// "11" is refused. Signs, leading blanks and an empty string are refused too, which is what makes
// Negotiate ignore "+1024".
TEST(tftp_Options, ParseDecimal) {
    std::uint64_t v = 0;
    EXPECT_TRUE(ParseDecimal("0", 10, v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(ParseDecimal("10", 10, v));
    EXPECT_FALSE(ParseDecimal("11", 10, v));
    EXPECT_FALSE(ParseDecimal("", 10, v));
    EXPECT_FALSE(ParseDecimal(" 1", 10, v));
    EXPECT_FALSE(ParseDecimal("-1", 10, v));
}

}  // namespace
