#include "tftp/Net.h"

#include <windows.h>

namespace tftp::net {

std::size_t PathPayloadLimit(const asio::ip::udp::endpoint& peer) {
    // Windows has no per-route MTU query on a plain socket; loopback carries
    // anything, elsewhere assume Ethernet's 1500.
    if (peer.address().is_loopback()) return 65464;
    return peer.address().is_v6() ? 1500 - 48 : 1500 - 28;
}

void SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
               std::span<const std::span<const std::uint8_t>> datagrams) {
    for (const auto& d : datagrams) {
        asio::error_code ec;
        socket.send_to(asio::buffer(d.data(), d.size()), peer, 0, ec);
        if (ec) return;  // lost: the sender's timer resends it
    }
}

std::string ProgramPath() {
    char buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return n > 0 ? std::string(buf, n) : std::string("<program>");
}

}  // namespace tftp::net
