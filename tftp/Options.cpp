/*
 * Settles the options of a TFTP request against the server's limits and builds the list to
 * acknowledge. Negotiate reads the options in one pass and notes those it can grant, then fits the
 * window to the final block size, and only then writes the reply values. An option that is
 * unknown, malformed or out of range is left out of the reply and does not fail the request. No
 * state is kept between calls.
 */
#include "tftp/Options.h"

#include <algorithm>
#include <string>

namespace tftp {

// Nineteen digits come to at most 9999999999999999999, below 2^64, so v cannot wrap before it is
// compared with max. Signs, spaces and empty text are refused, and value stays untouched on
// failure.
bool ParseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

// Divides the budget by an estimated cost per datagram: 512-byte blocks are charged 544 + 38 + 800
// = 1382, so a budget of 100000 gives 72. The result is at least 1, even for a budget of zero.
std::uint64_t WindowThatFits(std::uint16_t blockSize, std::uint64_t budget) {
    const std::uint64_t datagram = blockSize + 4 + 28;  // DATA header, UDP and IPv4 headers
    const std::uint64_t charged = datagram + datagram / 14 + 800;
    return std::max<std::uint64_t>(1, budget / charged);
}

Negotiation Negotiate(Opcode opcode, const std::vector<Option>& requested, const ServerLimits& limits) {
    Negotiation n;
    enum Kind { None, Blksize, Timeout, Tsize, Windowsize };
    struct Granted {
        std::size_t index;  // into requested
        Kind kind;
    };
    std::vector<Granted> granted;
    bool seen[5] = {};
    std::uint64_t blksize = 0, windowsize = 0;

    for (std::size_t i = 0; i < requested.size(); ++i) {
        const auto& o = requested[i];
        Kind kind = None;
        if (EqualsNoCase(o.name, "blksize")) kind = Blksize;
        else if (EqualsNoCase(o.name, "timeout")) kind = Timeout;
        else if (EqualsNoCase(o.name, "tsize")) kind = Tsize;
        else if (EqualsNoCase(o.name, "windowsize")) kind = Windowsize;
        // A repeat is skipped only once an earlier one was granted: after a refused blksize=4, a
        // later blksize=1024 still counts.
        if (kind == None || seen[kind]) continue;
        std::uint64_t v = 0;
        // Values past 2^63 are absurd for every option; tsize up to it is a size.
        if (!ParseDecimal(o.value, std::uint64_t{1} << 62, v)) continue;
        switch (kind) {
        case Blksize:
            if (v < 8) continue;
            blksize = std::min<std::uint64_t>({v, 65464, limits.maxBlockSize});
            break;
        case Timeout:
            if (v < 1 || v > 255) continue;
            n.params.timeoutSeconds = static_cast<std::uint16_t>(v);
            break;
        case Tsize:
            if (opcode == Opcode::Rrq) {
                // RFC 2349 allows tsize=0, and Erlang/OTP's client fails an
                // answer that leaves out a tsize it asked for; curl alone
                // refuses "tsize=0" in an OACK, so its empty downloads get
                // an OACK without it (RFC 2347 lets an option go unanswered).
                if (limits.fileSize < 0 || (limits.fileSize == 0 && IsCurlRequest(requested))) continue;
                // On a read the client's number only has to parse; the answer is the file's size.
                n.params.transferSize = limits.fileSize;
            } else {
                n.params.transferSize = static_cast<std::int64_t>(v);
            }
            break;
        case Windowsize:
            if (v < 1) continue;
            windowsize = std::min<std::uint64_t>(v, 65535);
            break;
        case None: break;
        }
        seen[kind] = true;
        granted.push_back({i, kind});
    }

    if (blksize != 0) n.params.blockSize = static_cast<std::uint16_t>(blksize);
    if (windowsize != 0) {
        // Must wait for the loop to end, since windowsize may precede blksize in the request.
        windowsize = std::min(windowsize, WindowThatFits(n.params.blockSize, limits.windowBudget));
        n.params.windowSize = static_cast<std::uint16_t>(windowsize);
    }

    for (const auto& g : granted) {
        std::string value;
        switch (g.kind) {
        case Blksize: value = std::to_string(n.params.blockSize); break;
        case Timeout: value = std::to_string(n.params.timeoutSeconds); break;
        case Tsize: value = std::to_string(n.params.transferSize); break;
        case Windowsize: value = std::to_string(n.params.windowSize); break;
        case None: break;
        }
        // The name goes back as the client spelled it, in request order.
        n.accepted.push_back({requested[g.index].name, std::move(value)});
    }
    return n;
}

// Count, order and names must all match; values are ignored.
bool IsCurlRequest(const std::vector<Option>& options) {
    static constexpr std::string_view kShape[] = {"tsize", "blksize", "timeout"};
    if (options.size() != std::size(kShape)) return false;
    for (std::size_t i = 0; i < options.size(); ++i)
        if (!EqualsNoCase(options[i].name, kShape[i])) return false;
    return true;
}

// The first match wins. The pointer leads into options, so it lasts only while that vector is
// unchanged.
const Option* FindOption(const std::vector<Option>& options, std::string_view name) {
    for (const auto& o : options)
        if (EqualsNoCase(o.name, name)) return &o;
    return nullptr;
}

}  // namespace tftp
