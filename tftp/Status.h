#pragma once
// The operator's texts: every status line the component reports is built
// here, from values, so the wording lives in one place and can be tested.
// Pure: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tftp/Options.h"
#include "tftp/Packet.h"
#include "tftp/Transfer.h"

namespace tftp {

/// What a status line says about a request.
struct RequestFacts {
    bool write = false;
    std::string name;           ///< as the client sent it
    std::string path;           ///< what the access handler made of it (may equal name)
    std::string peer;           ///< "192.0.2.7:1234" or "[2001:db8::7]:1234"
    std::string mode;           ///< as the client spelt it
    std::vector<Option> asked;
    std::vector<Option> granted;
};

/// "Read request from 192.0.2.7:1234 for "boot.bin" (C:\TFTP-Root\boot.bin),
/// mode octet, options blksize=1468 tsize=0; granted blksize=1468 tsize=4096".
std::string DescribeRequest(const RequestFacts& facts);

/// A refused request: why, and the ERROR the client got.
std::string DescribeRefusal(const RequestFacts& facts, const TftpError& sent, const std::string& why);

/// A datagram on the listening port that is not a request we serve, and the
/// ERROR its sender got (none: not answered); earlier: how many more were
/// ignored since the last such line, unreported to bound the log.
std::string DescribeBadDatagram(const std::string& peer, const std::string& reason, std::optional<ErrorCode> told,
                                std::uint64_t earlier = 0);

/// Datagrams dropped unread because `queued` were already waiting for the
/// event threads.
std::string DescribeDropped(std::uint64_t count, std::size_t queued);

/// "UDP port 69" for every local address (ip empty), else "192.0.2.1 UDP port 69".
std::string ListeningPlace(const std::string& ip, std::uint16_t port);

/// A listening socket serving: where, and for an empty ip which families
/// (dualStack: IPv6 and IPv4 on one socket).
std::string DescribeListening(const std::string& ip, std::uint16_t port, bool dualStack);

/// The server stopped listening on these ports.
std::string DescribeStopped(const std::vector<std::uint16_t>& ports);

/// Broadcast was asked for but the system refused it on a socket (where, as
/// ListeningPlace gives it); the server serves without.
std::string DescribeBroadcastRefused(const std::string& where, const std::string& reason);

/// The end of a transfer: bytes, seconds, rate on success; the reason otherwise.
std::string DescribeEnd(const RequestFacts& facts, const TransferResult& result, double seconds);

/// A long transfer's progress; total is -1 when the size is unknown.
std::string DescribeProgress(const RequestFacts& facts, std::uint64_t bytes, std::int64_t total, double seconds);

/// Why a listening port could not be bound, with what to do about it: a
/// port below 1024 refused for want of privilege names setcap for program.
std::string DescribeBindFailure(const std::string& where, std::uint16_t port, std::error_code ec,
                                const std::string& program);

/// "1.5 MB", "512 bytes".
std::string FormatBytes(std::uint64_t bytes);

}  // namespace tftp
