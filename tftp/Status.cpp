#include "tftp/Status.h"

#include <cstdio>

namespace tftp {
namespace {

std::string Fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Options a request line shows; a request may carry thousands (RFC 2347
// sets no limit short of the datagram's size), and every one would make the
// operator's line longer. The rest are counted.
constexpr std::size_t kShownOptions = 6;

std::string OptionList(const std::vector<Option>& options) {
    std::string s;
    for (std::size_t i = 0; i < options.size() && i < kShownOptions; ++i) {
        if (!s.empty()) s += ' ';
        s += Printable(options[i].name, 40) + '=' + Printable(options[i].value, 40);
    }
    if (options.size() > kShownOptions) {
        const std::size_t more = options.size() - kShownOptions;
        s += " (+" + std::to_string(more) + (more == 1 ? " more option)" : " more options)");
    }
    return s;
}

std::string Rate(std::uint64_t bytes, double seconds) {
    if (seconds <= 0.0005) return "instant";
    return FormatBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

std::string Quoted(const std::string& s) {
    // Appended rather than "\"" + ...: gcc 12 (MinGW) warns falsely about
    // the inserting form.
    std::string q(1, '"');
    q += Printable(s);
    q += '"';
    return q;
}

std::string ErrorRef(std::uint16_t code, const std::string& message) {
    std::string s = "ERROR " + std::to_string(code) + " (" + ErrorText(code) + ")";
    if (!message.empty() && message != ErrorText(code)) s += ": " + Printable(message);
    return s;
}

std::string Direction(const RequestFacts& f) { return f.write ? "from " : "to "; }

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    return Fixed(v, v < 10 ? 2 : 1) + " " + units[u];
}

std::string DescribeRequest(const RequestFacts& f) {
    std::string s = std::string(f.write ? "Write" : "Read") + " request from " + f.peer + " for " + Quoted(f.name);
    if (!f.path.empty() && f.path != f.name) s += " (" + Printable(f.path, 300) + ")";
    s += ", mode " + Printable(f.mode, 40);
    if (f.asked.empty()) {
        s += ", no options";
    } else {
        s += ", options " + OptionList(f.asked) + "; granted " +
             (f.granted.empty() ? std::string("none") : OptionList(f.granted));
    }
    return s;
}

std::string DescribeRefusal(const RequestFacts& f, const TftpError& sent, const std::string& why) {
    std::string s = std::string("Refused ") + (f.write ? "write" : "read") + " request from " + f.peer + " for " +
                    Quoted(f.name);
    if (!f.path.empty() && f.path != f.name) s += " (" + Printable(f.path, 300) + ")";
    s += ": " + why + "; the client was told " + ErrorRef(static_cast<std::uint16_t>(sent.code), sent.message);
    return s;
}

std::string DescribeBadDatagram(const std::string& peer, const std::string& reason, std::optional<ErrorCode> told,
                                std::uint64_t earlier) {
    std::string s = "Ignored a bad datagram from " + peer + ": " + reason +
                    (told ? "; the sender was told " + ErrorRef(static_cast<std::uint16_t>(*told), {})
                          : std::string("; not answered"));
    if (earlier > 0)
        s += " (" + std::to_string(earlier) + " more ignored since the last such line, not listed)";
    return s;
}

std::string DescribeDropped(std::uint64_t count, std::size_t queued) {
    return "Dropped " + std::to_string(count) + (count == 1 ? " datagram" : " datagrams") +
           " on the listening port unread: " + std::to_string(queued) +
           " were already waiting for the event threads (a flood?)";
}

std::string ListeningPlace(const std::string& ip, std::uint16_t port) {
    return ip.empty() ? "UDP port " + std::to_string(port) : ip + " UDP port " + std::to_string(port);
}

std::string DescribeListening(const std::string& ip, std::uint16_t port, bool dualStack) {
    if (!ip.empty()) return "Listening for TFTP on " + ListeningPlace(ip, port);
    return "Listening for TFTP on " + ListeningPlace(ip, port) +
           (dualStack ? ", every local address (IPv6 and IPv4)" : ", every local IPv4 address (no IPv6 on this machine)");
}

std::string DescribeStopped(const std::vector<std::uint16_t>& ports) {
    std::string list;
    for (const auto p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
    return "Stopped listening on UDP port " + list;
}

std::string DescribeBroadcastRefused(const std::string& where, const std::string& reason) {
    return "Broadcast could not be enabled on " + where + ": " + reason;
}

std::string DescribeEnd(const RequestFacts& f, const TransferResult& r, double seconds) {
    const std::string what = Quoted(f.name) + " " + Direction(f) + f.peer;
    const std::string amount = FormatBytes(r.bytes) + " in " + Fixed(seconds, 2) + " s";
    switch (r.outcome) {
    case Outcome::Completed: {
        std::string s = std::string(f.write ? "Received " : "Sent ") + what + ": " + std::to_string(r.bytes) +
                        " bytes in " + Fixed(seconds, 2) + " s (" + Rate(r.bytes, seconds) + "), " +
                        std::to_string(r.blocks) + (r.blocks == 1 ? " block" : " blocks");
        if (r.retransmits > 0) s += ", " + std::to_string(r.retransmits) + " resent";
        return s;
    }
    case Outcome::Probe: {
        const Option* tsize = FindOption(f.granted, "tsize");
        const std::string size = tsize != nullptr ? tsize->value : std::string();
        return "Size probe of " + Quoted(f.name) + " by " + f.peer + ": told " + size +
               " bytes; the client ended the request after reading the size, as boot firmware does";
    }
    case Outcome::TimedOut:
        return "Transfer of " + what + " failed after " + amount + ": the client stopped answering (" + r.detail +
               "); it was told ERROR 0";
    case Outcome::Unacknowledged:
        return "Transfer of " + what + ": sent all " + std::to_string(r.bytes) + " bytes in " + Fixed(seconds, 2) +
               " s; " + r.detail;
    case Outcome::PeerError:
        return "Transfer of " + what + " failed after " + amount + ": the client ended it with " +
               ErrorRef(r.received.code, r.received.message);
    case Outcome::LocalError:
        return "Transfer of " + what + " failed after " + amount + ": " + r.detail + "; the client was told " +
               ErrorRef(static_cast<std::uint16_t>(r.sent.code), r.sent.message);
    case Outcome::Aborted:
        return "Transfer of " + what + " aborted after " + amount + ": " + r.detail;
    case Outcome::Running: break;
    }
    return "Transfer of " + what + " is still running";
}

std::string DescribeBindFailure(const std::string& where, std::uint16_t port, std::error_code ec,
                                const std::string& program) {
    const std::string head = "Cannot listen on " + where + ": ";
    if (ec == std::errc::permission_denied && port != 0 && port < 1024)
        return head + "permission denied. Ports below 1024 need privileges: run as root or `setcap cap_net_bind_service=+ep " +
               program + "`, or use a port above 1023";
    if (ec == std::errc::permission_denied) return head + "permission denied";
    if (ec == std::errc::address_in_use)
        return head + "the port is already in use (is another TFTP server running?)";
    if (ec == std::errc::address_not_available) return head + "that address is not one of this machine's";
    return head + ec.message();
}

std::string DescribeProgress(const RequestFacts& f, std::uint64_t bytes, std::int64_t total, double seconds) {
    std::string s = std::string(f.write ? "Receiving " : "Sending ") + Quoted(f.name) + " " + Direction(f) + f.peer +
                    ": " + FormatBytes(bytes);
    if (total > 0) {
        const auto announced = static_cast<std::uint64_t>(total);
        // The size told may be wrong (a client's tsize, a file growing while
        // it is read): past it a percentage means nothing. Below it the
        // ratio is within 0..100, so the cast is defined.
        if (bytes <= announced)
            s += " of " + FormatBytes(announced) + " (" +
                 std::to_string(static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(announced))) + "%)";
        else
            s += ", more than the " + FormatBytes(announced) + " announced";
    }
    s += ", " + Rate(bytes, seconds);
    return s;
}

}  // namespace tftp
