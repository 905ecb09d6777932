// The datagram decoder and option negotiation under arbitrary bytes: no
// crash, and whatever decodes survives a round trip through the encoders;
// whatever negotiates stays inside the limits and the client's own request.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "FuzzCheck.h"
#include "tftp/Options.h"
#include "tftp/Packet.h"

using namespace tftp;

namespace {

// Takes its own copy and folds only ASCII A to Z, so the result does not depend on the locale and
// bytes above 0x7F stay as they are.
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Negotiates once, then holds the accepted list against the request and the resulting parameters.
// The lowercased names gathered in the loop decide which rules apply after it: a parameter may
// leave its default only if its option was accepted.
void CheckNegotiation(const Request& r, const ServerLimits& limits) {
    const auto n = Negotiate(r.opcode, r.options, limits);
    // Every accepted option was asked for, once, in request order and with
    // the client's own spelling.
    std::set<std::string> names;
    // Never moves back, so the accepted options must form a subsequence of the request. If
    // blksize, tsize were requested and tsize, blksize accepted, tsize matches at index 1, the
    // cursor becomes 2 and blksize is not found.
    std::size_t cursor = 0;
    for (const auto& a : n.accepted) {
        // The set holds folded names, so "BLKSIZE" and "blksize" count as the same option here,
        // while the search below compares the exact spelling.
        FUZZ_CHECK(names.insert(Lower(a.name)).second, "an option acknowledged twice");
        bool found = false;
        for (; cursor < r.options.size(); ++cursor)
            if (r.options[cursor].name == a.name) {
                found = true;
                ++cursor;
                break;
            }
        FUZZ_CHECK(found, "an acknowledged option that was not requested, or out of order");
        std::uint64_t v = 0;
        // The bound is 2^63 - 1, the largest value a signed 64-bit integer holds.
        FUZZ_CHECK(ParseDecimal(a.value, ~std::uint64_t{0} >> 1, v), "an OACK value that is not a decimal number");
        const auto name = Lower(a.name);
        if (name == "blksize") FUZZ_CHECK(v == n.params.blockSize, "blksize in the OACK differs from the one used");
        if (name == "windowsize") FUZZ_CHECK(v == n.params.windowSize, "windowsize in the OACK differs from the one used");
        if (name == "timeout") FUZZ_CHECK(v >= 1 && v <= 255, "timeout outside 1..255");
    }
    const bool blk = names.count("blksize") > 0;
    if (blk) {
        FUZZ_CHECK(n.params.blockSize >= 8, "block size below 8");
        // The cap is waived when it lies below 8, since it would then contradict the minimum
        // checked just above.
        FUZZ_CHECK(n.params.blockSize <= limits.maxBlockSize || limits.maxBlockSize < 8,
                   "block size above the server's cap");
        FUZZ_CHECK(n.params.blockSize <= 65464, "block size above RFC 2348's ceiling");
    } else {
        FUZZ_CHECK(n.params.blockSize == 512, "block size changed without blksize");
    }
    FUZZ_CHECK(n.params.windowSize >= 1, "window of zero blocks");
    if (names.count("windowsize") == 0) FUZZ_CHECK(n.params.windowSize == 1, "window changed without windowsize");
    // With an unknown file size (-1) this fails for any accepted tsize, so a read request must
    // then get no tsize at all.
    if (r.opcode == Opcode::Rrq && names.count("tsize") > 0)
        FUZZ_CHECK(n.params.transferSize == limits.fileSize && limits.fileSize >= 0, "RRQ tsize is not the file's size");
}

// Compares decoded values, not the datagram's original bytes: the packet is encoded afresh,
// decoded again and must equal the one passed in.
void CheckRoundTrip(const Packet& p) {
    std::vector<std::uint8_t> again;
    if (auto* r = std::get_if<Request>(&p)) {
        EncodeRequest(again, *r);
        auto back = DecodeRequest(again);
        FUZZ_CHECK(std::holds_alternative<Request>(back), "a re-encoded request does not decode");
        FUZZ_CHECK(std::get<Request>(back) == *r, "a request changed in a round trip");
    } else if (auto* d = std::get_if<Data>(&p)) {
        EncodeData(again, d->block, d->payload);
        auto back = Decode(again);
        FUZZ_CHECK(std::holds_alternative<Packet>(back), "re-encoded DATA does not decode");
        auto* d2 = std::get_if<Data>(&std::get<Packet>(back));
        // The null test comes first because the bytes might decode as another packet type. The
        // four-iterator std::equal also fails on payloads of different length.
        FUZZ_CHECK(d2 && d2->block == d->block &&
                       std::equal(d2->payload.begin(), d2->payload.end(), d->payload.begin(), d->payload.end()),
                   "DATA changed in a round trip");
    } else if (auto* a = std::get_if<Ack>(&p)) {
        EncodeAck(again, a->block);
        auto back = Decode(again);
        FUZZ_CHECK(std::holds_alternative<Packet>(back) && std::get_if<Ack>(&std::get<Packet>(back)) && *std::get_if<Ack>(&std::get<Packet>(back)) == *a, "ACK changed in a round trip");
    } else if (auto* e = std::get_if<ErrorPacket>(&p)) {
        EncodeError(again, static_cast<ErrorCode>(e->code), e->message);
        auto back = Decode(again);
        FUZZ_CHECK(std::holds_alternative<Packet>(back) && std::get_if<ErrorPacket>(&std::get<Packet>(back)) && *std::get_if<ErrorPacket>(&std::get<Packet>(back)) == *e, "ERROR changed in a round trip");
    } else if (auto* o = std::get_if<Oack>(&p)) {
        EncodeOack(again, o->options);
        auto back = Decode(again);
        FUZZ_CHECK(std::holds_alternative<Packet>(back) && std::get_if<Oack>(&std::get<Packet>(back)) && *std::get_if<Oack>(&std::get<Packet>(back)) == *o, "OACK changed in a round trip");
    }
}

}  // namespace

namespace {

// What a log shows of client text: no byte that ends or starts a line, no
// line separator or bidirectional control, nothing that is not UTF-8.
void CheckPrintable(std::string_view text) {
    const std::string shown = Printable(text, text.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
        // fail the range test below.
        const auto c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "Printable let a control byte through");
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. So C2 85 fails, while C2 A0, a no-break
        // space, passes.
        if (c == 0xC2 && i + 1 < shown.size())
            FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) > 0x9F, "Printable let a C1 control through");
        // E2 80 A8 to E2 80 AE encode U+2028 to U+202E: the line and paragraph separators and the
        // bidirectional embeddings and overrides.
        if (c == 0xE2 && i + 2 < shown.size() && static_cast<unsigned char>(shown[i + 1]) == 0x80) {
            const auto t = static_cast<unsigned char>(shown[i + 2]);
            FUZZ_CHECK(t < 0xA8 || t > 0xAE, "Printable let a line separator or bidi control through");
        }
    }
    FUZZ_CHECK(Printable(shown, shown.size()) == shown, "Printable's output is not already printable (not UTF-8?)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Too short to supply the limits, but both decoders must still survive such datagrams, the
    // empty one included.
    if (size < 4) {
        std::span<const std::uint8_t> d(data, size);
        (void)Decode(d);
        (void)DecodeRequest(d);
        return 0;
    }
    // The first four bytes choose the server's limits; the rest is the datagram.
    ServerLimits limits;
    // The remainder is at most 65456, so the cap runs from 8 to 65464 and fits 16 bits. Bytes FF
    // FF give 65535 % 65457 = 78, hence 86.
    limits.maxBlockSize = static_cast<std::uint16_t>(8 + ((data[0] << 8 | data[1]) % (65464 - 7)));
    // Ranges from 0 to 255 * 4096 = 1044480 bytes; a zero budget must still negotiate a window of
    // at least one block.
    limits.windowBudget = static_cast<std::uint64_t>(data[2]) << 12;
    // The top bit selects an unknown size; otherwise the byte counts MiB, so 0x05 gives 5242880.
    limits.fileSize = data[3] & 0x80 ? -1 : static_cast<std::int64_t>(data[3]) << 20;
    std::span<const std::uint8_t> d(data + 4, size - 4);

    // Both decoders see the same bytes and must agree: either both yield the same request, or
    // DecodeRequest reports an error.
    auto decoded = Decode(d);
    auto request = DecodeRequest(d);
    if (auto* p = std::get_if<Packet>(&decoded)) {
        CheckRoundTrip(*p);
        if (auto* r = std::get_if<Request>(p)) {
            FUZZ_CHECK(std::holds_alternative<Request>(request) && std::get<Request>(request) == *r,
                       "Decode and DecodeRequest disagree on a request");
            CheckNegotiation(*r, limits);
        } else {
            FUZZ_CHECK(std::holds_alternative<DecodeError>(request), "DecodeRequest accepted a non-request");
        }
    } else {
        FUZZ_CHECK(!std::get<DecodeError>(decoded).reason.empty(), "a decode error without a reason");
        FUZZ_CHECK(std::holds_alternative<DecodeError>(request), "DecodeRequest accepted what Decode refused");
    }
    // Runs on the whole datagram whether or not it decoded; the explicit length keeps embedded
    // zero bytes in the text.
    CheckPrintable(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    return 0;
}
