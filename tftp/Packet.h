#pragma once
// The TFTP packet codec: pure functions over byte spans. No sockets, files,
// timers or logging here, so every shape of datagram can be tested from a
// table of literal bytes. Every function here is pure: any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tftp/Errors.h"

namespace tftp {

/// Opcodes of RFC 1350 and RFC 2347 (OACK).
enum class Opcode : std::uint16_t {
    Rrq = 1,
    Wrq = 2,
    Data = 3,
    Ack = 4,
    Error = 5,
    Oack = 6,
};

/// An opcode as its number on the wire (what PeekOpcode returns).
constexpr std::uint16_t Wire(Opcode opcode) { return static_cast<std::uint16_t>(opcode); }

/// Transfer modes of RFC 1350. "mail" is recognised only to refuse it clearly.
enum class Mode { Netascii, Octet, Mail };

/// One option of a request or an OACK, spelt as it came on the wire.
struct Option {
    std::string name;
    std::string value;
    bool operator==(const Option&) const = default;
};

//  RRQ/WRQ (RFC 1350 fig. 5-1, options of RFC 2347):
//   2 bytes    string   1 byte  string  1 byte  string  1 byte  string  1 byte
//  +--------+----------+------+-------+------+-------+------+-------+------+--
//  | 01/02  | Filename |  0   | Mode  |  0   | opt1  |  0   | value1|  0   | ...
//  +--------+----------+------+-------+------+-------+------+-------+------+--
struct Request {
    Opcode opcode = Opcode::Rrq;  ///< Rrq or Wrq
    std::string filename;
    Mode mode = Mode::Octet;
    std::string modeText;         ///< the mode as the client spelt it
    std::vector<Option> options;  ///< in request order
    bool operator==(const Request&) const = default;
};

//  DATA (RFC 1350 fig. 5-2):
//   2 bytes   2 bytes   n bytes
//  +--------+--------+----------+
//  |   03   | Block# |   Data   |
//  +--------+--------+----------+
struct Data {
    std::uint16_t block = 0;
    std::span<const std::uint8_t> payload;  ///< views the decoded datagram
};

//  ACK (RFC 1350 fig. 5-3):
//   2 bytes   2 bytes
//  +--------+--------+
//  |   04   | Block# |
//  +--------+--------+
struct Ack {
    std::uint16_t block = 0;
    bool operator==(const Ack&) const = default;
};

//  ERROR (RFC 1350 fig. 5-4):
//   2 bytes   2 bytes    string   1 byte
//  +--------+---------+---------+--------+
//  |   05   | ErrCode | ErrMsg  |   0    |
//  +--------+---------+---------+--------+
struct ErrorPacket {
    std::uint16_t code = 0;  ///< kept raw: a peer may send codes we do not know
    std::string message;
    bool operator==(const ErrorPacket&) const = default;
};

//  OACK (RFC 2347):
//   2 bytes  string  1 byte  string  1 byte
//  +-------+-------+------+-------+------+--
//  |  06   | opt1  |  0   | value1|  0   | ...
//  +-------+-------+------+-------+------+--
struct Oack {
    std::vector<Option> options;
    bool operator==(const Oack&) const = default;
};

/// Why a datagram could not be decoded. The text is fit for an ERROR packet.
struct DecodeError {
    std::string reason;
};

using Packet = std::variant<Request, Data, Ack, ErrorPacket, Oack>;

/// The opcode of a datagram, or 0 when it is shorter than two bytes.
std::uint16_t PeekOpcode(std::span<const std::uint8_t> datagram);

/// Decodes any TFTP datagram. DATA views the input, so the input must outlive
/// the result.
std::variant<Packet, DecodeError> Decode(std::span<const std::uint8_t> datagram);

/// Decodes a request (RRQ/WRQ) only: what the listening port accepts.
std::variant<Request, DecodeError> DecodeRequest(std::span<const std::uint8_t> datagram);

/// Mode names are case-insensitive (RFC 1350); false for an unknown mode.
bool ParseMode(std::string_view text, Mode& mode);

/// The encoding of the program's own text, which file names are in.
enum class TextEncoding {
    Utf8,      ///< Linux: a byte that is not part of well-formed UTF-8 is no character
    CodePage,  ///< Windows: the system code page, where every byte from 0x80 up is a character or part of one
};

/// The encoding of this build's text: the system code page in the Windows
/// build (its file names are ANSI), UTF-8 elsewhere.
#ifdef _WIN32
inline constexpr TextEncoding kNativeEncoding = TextEncoding::CodePage;
#else
inline constexpr TextEncoding kNativeEncoding = TextEncoding::Utf8;
#endif

/// Client-supplied text made safe to show on one line of a log. In UTF-8:
/// ASCII controls and bytes that are not UTF-8 become \xNN; C1 controls
/// (NEL), U+2028/U+2029 and the bidirectional controls become \uNNNN, so no
/// name can start, end or reorder a displayed line; well-formed UTF-8
/// passes. In a code page: the ASCII controls (0x00-0x1F, 0x7F) become \xNN,
/// every other byte is a character of the code page and passes ("B\xFCcher"
/// is "Bücher" in Windows-1252). The result is at most max bytes and "...":
/// the cut falls between characters and escapes, never inside one. Pure:
/// any thread.
std::string Printable(std::string_view text, std::size_t max = 200, TextEncoding encoding = kNativeEncoding);

/// Case-insensitive ASCII comparison, as option and mode names need.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Encoders append to out, so a sender can build a DATA packet in place:
// EncodeDataHeader writes the 4-byte header, the payload follows.
void EncodeRequest(std::vector<std::uint8_t>& out, const Request& request);
void EncodeDataHeader(std::uint8_t* out4, std::uint16_t block);
void EncodeData(std::vector<std::uint8_t>& out, std::uint16_t block, std::span<const std::uint8_t> payload);
void EncodeAck(std::vector<std::uint8_t>& out, std::uint16_t block);
void EncodeError(std::vector<std::uint8_t>& out, ErrorCode code, std::string_view message);
void EncodeOack(std::vector<std::uint8_t>& out, const std::vector<Option>& options);

/// The DATA header size: opcode and block number.
inline constexpr std::size_t kDataHeader = 4;

}  // namespace tftp
