#include "tftp/Net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <array>

namespace tftp::net {

std::size_t PathPayloadLimit(const asio::ip::udp::endpoint& peer) {
    // Windows has no per-route MTU query on a plain socket; loopback carries
    // anything, elsewhere assume Ethernet's 1500.
    if (peer.address().is_loopback()) return 65507;  // the largest UDP payload: no MTU applies
    return peer.address().is_v6() ? 1500 - 48 : 1500 - 28;
}

BatchResult SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
                      std::span<const Datagram> datagrams) {
    BatchResult r;
    for (const auto& d : datagrams) {
        asio::error_code ec;
        const std::array<asio::const_buffer, 2> parts{asio::buffer(d.head.data(), d.head.size()),
                                                      asio::buffer(d.body.data(), d.body.size())};
        socket.send_to(parts, peer, 0, ec);
        if (ec == asio::error::would_block) {
            r.wouldBlock = true;
            return r;
        }
        if (ec) return r;  // lost: the sender's timer resends it
        ++r.sent;
    }
    return r;
}

bool EnableDestinationAddress(asio::ip::udp::socket&) { return false; }

std::size_t ReceiveWithDestination(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                   asio::ip::udp::endpoint& from, asio::ip::address& to, asio::error_code& ec) {
    to = asio::ip::address();
    return socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
}

void IgnoreIcmpErrors(asio::ip::udp::socket& socket) {
    BOOL report = FALSE;
    DWORD returned = 0;
    // Best effort: without it a stray error costs one receive, nothing more.
    ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
}

long RaiseDescriptorLimit() { return -1; }

long OpenDescriptors() { return -1; }

std::vector<asio::ip::address_v4> BroadcastAddresses() {
    std::vector<asio::ip::address_v4> found;
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return found;
    std::array<INTERFACE_INFO, 64> interfaces{};
    DWORD bytes = 0;
    if (WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces.data(),
                 static_cast<DWORD>(sizeof(interfaces)), &bytes, nullptr, nullptr) == 0) {
        for (std::size_t i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
            const auto address = ntohl(interfaces[i].iiAddress.AddressIn.sin_addr.s_addr);
            const auto mask = ntohl(interfaces[i].iiNetmask.AddressIn.sin_addr.s_addr);
            if (mask == 0xFFFFFFFFu || mask == 0xFFFFFFFEu) continue;  // a /32 or /31 has no broadcast address
            found.emplace_back(address | ~mask);
        }
    }
    ::closesocket(probe);
    return found;
}

// Windows has no cheap count of the threads ready to run machine-wide.
SpareCores::SpareCores() = default;
SpareCores::~SpareCores() = default;
std::optional<std::int64_t> SpareCores::now() const { return std::nullopt; }

// Windows keeps no count of a thread's pre-emptions that a thread can
// read cheaply; the polls that run out alone decide there.
std::optional<std::int64_t> ThreadPreemptions() { return std::nullopt; }

// Placement near a peer on this machine is measured on Linux only; Windows
// threads run where its scheduler puts them.
ThreadPlacement::ThreadPlacement() = default;
bool ThreadPlacement::pinHere() { return false; }
void ThreadPlacement::unpin() {}

}  // namespace tftp::net
