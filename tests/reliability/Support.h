#pragma once
// What the reliability tests add to the shared support: waiting on counts
// the kernel updates late, the seed of a randomised test, and a fixed port
// for servers that restart.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tests/support/Client.h"
#include "tests/support/Deadline.h"
#include "tests/support/Engine.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tests/support/Process.h"
#include "tests/support/Relay.h"

namespace reliability {

using namespace tests;

/// Polls cond until it holds or the deadline (scaled for the build) passes:
/// for counts that the kernel updates after the event (threads leaving,
/// sockets closing).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + Scaled(deadline);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// The seed of a randomised test: TFTP_RELAY_SEED replays one, else fresh.
inline std::uint64_t TestSeed() {
    if (const char* s = std::getenv("TFTP_RELAY_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
}

/// A free UDP port on 127.0.0.1 below the kernel's ephemeral range, for a
/// server that is stopped and started again on the same port while clients
/// keep opening ephemeral sockets: one of those could take an ephemeral
/// port in the moment the server has let it go.
inline std::uint16_t PortOutsideEphemeralRange() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 rng(std::random_device{}());
    asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, std::max(10001, low - 1))(rng));
        asio::ip::udp::socket s(io);
        asio::error_code ec;
        s.open(asio::ip::udp::v4(), ec);
        s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    return 0;
}

}  // namespace reliability
