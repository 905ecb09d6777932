/*
 * Turns IPv4-mapped IPv6 endpoints into plain IPv4 ones, keeping the port, and formats endpoints
 * as text.
 */
#include "tftp/Endpoint.h"

using asio::ip::udp;

namespace tftp {

udp::endpoint Unmapped(const udp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port()};
    return ep;
}

std::string EndpointText(const udp::endpoint& ep) {
    const auto a = ep.address();
    // Brackets keep the address's own colons apart from the port's.
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                     : a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace tftp
