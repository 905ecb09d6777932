// Netascii both ways under arbitrary bytes and arbitrary splits: a local
// file survives encode then decode byte for byte however the blocks and the
// output buffers cut it, and decoding does not depend on where blocks end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "tftp/Netascii.h"

using namespace tftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Byte 0 and 1 choose the cuts: output room per encode call, input piece size.
    const std::size_t room = 1 + data[0] % 17;
    const std::size_t piece = 1 + data[1] % 13;
    std::span<const std::uint8_t> local(data + 2, size - 2);

    // Encode in pieces into small output buffers.
    NetasciiEncoder enc;
    std::vector<std::uint8_t> wire;
    std::size_t pos = 0;
    std::size_t stalls = 0;
    while (pos < local.size() || enc.pending()) {
        const auto in = local.subspan(pos, std::min(piece, local.size() - pos));
        std::vector<std::uint8_t> out(room);
        const auto step = enc.encode(in, out);
        FUZZ_CHECK(step.consumed <= in.size() && step.produced <= out.size(), "encoder overran its buffers");
        wire.insert(wire.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced));
        pos += step.consumed;
        stalls = step.produced == 0 ? stalls + 1 : 0;
        FUZZ_CHECK(stalls < 3, "encoder makes no progress");
    }
    std::size_t lines = 0, crs = 0;
    for (auto c : local) {
        lines += c == '\n';
        crs += c == '\r';
    }
    FUZZ_CHECK(wire.size() == local.size() + lines + crs, "encoded size is not one extra byte per CR and LF");

    // Decode in pieces of another size: the round trip is exact.
    NetasciiDecoder dec;
    std::vector<std::uint8_t> back;
    for (std::size_t i = 0; i < wire.size(); i += room)
        dec.decode(std::span(wire).subspan(i, std::min(room, wire.size() - i)), back);
    dec.finish(back);
    FUZZ_CHECK(back.size() == local.size() && std::equal(back.begin(), back.end(), local.begin()),
               "netascii round trip changed the file");

    // Arbitrary wire bytes (invalid netascii included): cut anywhere, same result.
    NetasciiDecoder whole, cut;
    std::vector<std::uint8_t> a, b;
    whole.decode(local, a);
    whole.finish(a);
    for (std::size_t i = 0; i < local.size(); i += piece) cut.decode(local.subspan(i, std::min(piece, local.size() - i)), b);
    cut.finish(b);
    FUZZ_CHECK(a == b, "decoding depends on where the blocks were cut");
    FUZZ_CHECK(a.size() <= local.size(), "decoded output longer than its input");
    return 0;
}
