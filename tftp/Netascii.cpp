/*
 * Rewrites line endings between local bytes and netascii one byte at a time; held_ and heldCr_
 * carry a split pair into the next call, so blocks must be passed in stream order.
 */
#include "tftp/Netascii.h"

namespace tftp {

NetasciiEncoder::Step NetasciiEncoder::encode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::size_t i = 0, o = 0;
    if (held_ >= 0 && o < out.size()) {
        out[o++] = static_cast<std::uint8_t>(held_);
        held_ = -1;
    }
    // With room for two bytes, "a\n" yields a and CR, holds the LF and reports both inputs
    // consumed; the next call writes the LF even with empty input.
    while (held_ < 0 && i < in.size() && o < out.size()) {
        const std::uint8_t c = in[i++];
        if (c == '\n' || c == '\r') {
            out[o++] = '\r';
            const std::uint8_t second = c == '\n' ? '\n' : '\0';
            if (o < out.size()) out[o++] = second;
            else held_ = second;
        } else {
            out[o++] = c;
        }
    }
    return {i, o};
}

void NetasciiDecoder::decode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    for (std::uint8_t c : in) {
        if (heldCr_) {
            heldCr_ = false;
            if (c == '\n') { out.push_back('\n'); continue; }
            if (c == '\0') { out.push_back('\r'); continue; }
            out.push_back('\r');
        }
        if (c == '\r') heldCr_ = true;
        else out.push_back(c);
    }
}

void NetasciiDecoder::finish(std::vector<std::uint8_t>& out) {
    if (heldCr_) out.push_back('\r');
    heldCr_ = false;
}

}  // namespace tftp
