#pragma once
// Option negotiation (RFC 2347, 2348, 2349, 7440) as a pure function: the
// options a client asked for and the server's limits in, the options to
// acknowledge and the parameters of the transfer out. Pure: any thread.
#include <cstdint>
#include <vector>

#include "tftp/Packet.h"

namespace tftp {

/// What the server allows. The block size cap comes from the MTU of the
/// interface the transfer leaves by. The window cap keeps one window inside
/// the receive buffer a client is assumed to have: a window that overflows it
/// loses its tail every time, and the transfer crawls from timeout to
/// timeout. It also bounds the memory a transfer holds (one window).
struct ServerLimits {
    std::uint16_t maxBlockSize = 65464;           ///< RFC 2348's ceiling, lowered to fit the path MTU
    std::uint64_t windowBudget = 212992;          ///< the client's assumed receive buffer (Linux's default)
    std::int64_t fileSize = -1;                   ///< RRQ: the stream's size, -1 when unknown
};

/// How many DATA datagrams of a block size fit in budget bytes of a
/// receiver's socket buffer, counting what the kernel charges per datagram
/// beyond its payload (measured on Linux loopback: about 7% plus 800 bytes).
/// Never below 1.
std::uint64_t WindowThatFits(std::uint16_t blockSize, std::uint64_t budget);

/// What a transfer runs with.
struct TransferParams {
    std::uint16_t blockSize = 512;   ///< RFC 1350's fixed size unless blksize was granted
    std::uint16_t windowSize = 1;    ///< lock-step unless windowsize was granted
    std::uint16_t timeoutSeconds = 0;///< 0: the server's own retransmission timing
    std::int64_t transferSize = -1;  ///< tsize: RRQ the file's size told, WRQ the client's announced size
    bool operator==(const TransferParams&) const = default;
};

/// The outcome of negotiation. accepted is what the OACK carries, in request
/// order and with the client's spelling of each name; empty means no OACK.
struct Negotiation {
    std::vector<Option> accepted;
    TransferParams params;
};

/// Negotiates. Names are case-insensitive; unknown options, values that are
/// not plain decimal numbers, values out of range (blksize < 8, timeout
/// outside 1..255, windowsize 0) and repeats of an option already seen are
/// ignored, so a client never gets an OACK entry it did not ask for.
/// blksize above the cap and windowsize above what the window memory allows
/// are lowered, as RFC 2348 and RFC 7440 permit. tsize on an RRQ is answered
/// with fileSize, and dropped when that is unknown or 0 (curl rejects an OACK
/// with tsize 0; with nothing else accepted no OACK is sent and DATA 1 goes
/// out at once).
Negotiation Negotiate(Opcode opcode, const std::vector<Option>& requested, const ServerLimits& limits);

/// true for the options curl (7.88, as Debian 12 ships it) puts in every
/// request unless told otherwise: tsize, blksize and timeout, in that order
/// and nothing else.
/// curl misreads two answers that serve every other client (tsize=0 in an
/// OACK, a repeated OACK during an upload), so those are answered its way.
/// Pure: any thread.
bool IsCurlRequest(const std::vector<Option>& options);

/// The first option named name (case-insensitive), or null. Pure: any thread.
const Option* FindOption(const std::vector<Option>& options, std::string_view name);

/// Parses a plain decimal number (digits only, no sign or blanks) up to max;
/// false when it is not one or is larger.
bool ParseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value);

}  // namespace tftp
