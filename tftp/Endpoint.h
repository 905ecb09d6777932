#pragma once
// A peer's UDP endpoint as the engine reports and serves it.
#include <string>

#include <asio/ip/udp.hpp>

namespace tftp {

/// A v4 client on the dual-stack socket arrives as ::ffff:a.b.c.d; it is
/// reported and served as the IPv4 address it is. Any thread.
asio::ip::udp::endpoint Unmapped(const asio::ip::udp::endpoint& ep);

/// "192.0.2.7:1234" or "[2001:db8::7]:1234". Any thread.
std::string EndpointText(const asio::ip::udp::endpoint& ep);

}  // namespace tftp
