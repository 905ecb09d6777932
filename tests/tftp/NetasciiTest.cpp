// Netascii both ways from a table, including pairs split across blocks.
#include <gtest/gtest.h>

#include "tftp/Netascii.h"

using namespace tftp;
using namespace std::string_literals;

namespace {

// Runs the netascii encoder and decoder over one table of local and wire strings, through windows
// of 1, 2, 3 and 512 bytes. The small windows split CR LF and CR NUL pairs between calls, so the
// state kept from call to call is tested along with the mapping. Spans made here borrow the
// string's bytes, so the string must outlive the call that reads them.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encodes through an output window of `chunk` bytes at a time, as blocks do.
std::string EncodeInChunks(const std::string& local, std::size_t chunk) {
    NetasciiEncoder enc;
    std::string out;
    std::size_t pos = 0;
    std::vector<std::uint8_t> block(chunk);
    for (;;) {
        const auto step = enc.encode(Bytes(local).subspan(pos), block);
        pos += step.consumed;
        out.append(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(step.produced));
        // Consumed input is not the end: for "\n" and a one-byte window, the first call takes the
        // LF but has room only for the CR. pending() keeps the loop going until the LF is out too.
        if (step.produced == 0 && pos == local.size() && !enc.pending()) break;
    }
    return out;
}

std::string DecodeInChunks(const std::string& wire, std::size_t chunk) {
    NetasciiDecoder dec;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < wire.size(); i += chunk) dec.decode(Bytes(wire.substr(i, chunk)), out);
    dec.finish(out);
    return {out.begin(), out.end()};
}

struct Row {
    std::string local;
    std::string wire;
};

const Row kRows[] = {
    {"", ""},
    {"plain", "plain"},
    {"a\nb", "a\r\nb"},
    {"\n", "\r\n"},
    {"\n\n", "\r\n\r\n"},
    {"a\rb", "a\r\0b"s},
    {"\r", "\r\0"s},
    {"\r\n", "\r\0\r\n"s},
    {"\n\r", "\r\n\r\0"s},
    {"x\0y"s, "x\0y"s},
    {"end\r", "end\r\0"s},
};

TEST(tftp_Netascii, EncodeAndDecodeTableAtEveryBlockSize) {
    for (const auto& row : kRows) {
        for (std::size_t chunk : {1u, 2u, 3u, 512u}) {
            EXPECT_EQ(EncodeInChunks(row.local, chunk), row.wire) << "chunk " << chunk;
            EXPECT_EQ(DecodeInChunks(row.wire, chunk), row.local) << "chunk " << chunk;
        }
    }
}

TEST(tftp_Netascii, LenientDecodeOfCrBeforeOtherBytes) {
    // Not valid netascii, but some clients send it: keep the CR.
    EXPECT_EQ(DecodeInChunks("a\rb", 1), "a\rb");
    // The pieces are "a\r" and "\r\n": the first CR is followed by another CR and stays, the
    // second pairs with the LF and becomes "\n".
    EXPECT_EQ(DecodeInChunks("a\r\r\n", 2), "a\r\n");
}

TEST(tftp_Netascii, SplitPairIsHeldAcrossABlockBoundary) {
    NetasciiEncoder enc;
    std::vector<std::uint8_t> out(3);
    const auto step = enc.encode(Bytes("ab\ncd"), out);
    EXPECT_EQ(step.consumed, 3u);
    EXPECT_EQ(step.produced, 3u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ab\r");
    EXPECT_TRUE(enc.pending());
    // The LF already counted as consumed, so the caller goes on from "cd" and the held LF comes
    // out first.
    const auto next = enc.encode(Bytes("cd"), out);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(next.produced)), "\ncd");
}

}  // namespace
