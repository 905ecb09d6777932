#pragma once
// The platform-specific corners of the Asio adapter: the path MTU, batched
// sends and the program's own path for error texts. Net_posix.cpp and
// Net_win.cpp implement them; everything else is portable Asio.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio/ip/udp.hpp>

namespace tftp::net {

/// The largest UDP payload that reaches peer without IP fragmentation, from
/// the MTU of the route to it (Linux: IP_MTU / IPV6_MTU on a connected probe
/// socket, minus the IP and UDP headers). 0 when the platform cannot tell.
/// Any thread.
std::size_t PathPayloadLimit(const asio::ip::udp::endpoint& peer);

/// Sends datagrams to peer with as few system calls as the platform allows
/// (sendmmsg on Linux, one send each elsewhere). A datagram the kernel will
/// not take now is dropped: the sender's timer resends it. Transfer thread.
void SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
               std::span<const std::span<const std::uint8_t>> datagrams);

/// The running program's path, for advice such as setcap; a placeholder when
/// the platform cannot tell. Any thread.
std::string ProgramPath();

}  // namespace tftp::net
