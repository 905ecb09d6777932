#pragma once
// A loopback address of this test process's own.
#include <random>

#include <asio/ip/address_v4.hpp>

namespace tests {

/// 127.b.c.1, with b and c drawn once per process. Test processes run side
/// by side on one machine, all over loopback: a port that one of them closed
/// is soon reused by another, and the first one's late retransmissions,
/// ERRORs and requests would land in the second one's test. A client on an
/// address of its own hears only the servers that write to it. Linux routes
/// all of 127/8 to the loopback interface; wine binds a socket asked for
/// 127.b.c.1 to every address, so there it changes what the server sees,
/// not what arrives. Any thread.
inline asio::ip::address_v4 OwnLoopbackAddress() {
    static const asio::ip::address_v4 address = [] {
        std::random_device random;
        const auto b = 1 + random() % 254, c = 1 + random() % 254;
        return asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(0x7f000001u | b << 16 | c << 8));
    }();
    return address;
}

}  // namespace tests
