#pragma once
// Netascii (RFC 764 via RFC 1350) conversion, both directions, as pure
// streaming converters: a CR LF or CR NUL pair may straddle two blocks, so
// each converter carries the half it could not finish. A converter belongs
// to one transfer and is used by its thread only.
//
// Local form -> netascii: LF becomes CR LF, CR becomes CR NUL; every other
// byte passes. The reverse undoes exactly that, so a file survives a round
// trip byte for byte. A CR followed by anything else on the wire (not valid
// netascii, but sent by some clients) is kept as it came.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tftp {

/// Local bytes to netascii. Output can be up to twice the input.
class NetasciiEncoder {
public:
    struct Step {
        std::size_t consumed;  ///< input bytes used
        std::size_t produced;  ///< output bytes written
    };
    /// Converts as much of in as fits in out. When only the first byte of a
    /// two-byte sequence fits, the second is held and written first next time.
    Step encode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    /// A byte is still held from a split pair.
    bool pending() const { return held_ >= 0; }

private:
    int held_ = -1;
};

/// Netascii to local bytes. Output is never longer than the input plus one.
class NetasciiDecoder {
public:
    /// Appends the local form of in to out. A CR at the end of in is held
    /// until the next call shows what follows it.
    void decode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
    /// The transfer ended: a held CR is written as it came.
    void finish(std::vector<std::uint8_t>& out);

private:
    bool heldCr_ = false;
};

}  // namespace tftp
