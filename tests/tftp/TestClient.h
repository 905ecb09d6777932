#pragma once
// A small TFTP client for loopback tests, written apart from the engine's
// state machines so a shared mistake cannot hide: lock-step and windowed
// downloads and uploads with block-number rollover, and a lossy relay that
// drops, duplicates and reorders datagrams between a client and the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tftp/Packet.h"

namespace tftp::test {

struct ClientOptions {
    std::string mode = "octet";
    std::vector<Option> options;
    std::chrono::milliseconds timeout{300};
    int retries = 8;
};

struct ClientResult {
    bool ok = false;
    std::string data;                     ///< downloaded bytes (wire form for netascii)
    std::optional<ErrorPacket> error;     ///< the server's ERROR, when one came
    std::vector<Option> oack;             ///< what the server's OACK carried
    bool gotOack = false;
    std::string failure;                  ///< the client's own reason for giving up
    asio::ip::udp::endpoint tid;          ///< the server's transfer endpoint
    std::size_t foreign = 0;              ///< datagrams from other endpoints
};

class TestClient {
public:
    explicit TestClient(asio::ip::udp::endpoint server);
    ClientResult get(const std::string& name, const ClientOptions& options = {});
    ClientResult put(const std::string& name, const std::string& data, const ClientOptions& options = {});

    /// Sends a raw datagram to the server's listening port.
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    void sendRawTo(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& to);
    /// Waits up to timeout for one datagram.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout,
                                                     asio::ip::udp::endpoint* from = nullptr);
    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
};

/// Forwards between one client and the server, spoiling traffic with a
/// seeded generator once the transfer is under way.
class LossyRelay {
public:
    struct Odds {
        double drop = 0.05, duplicate = 0.05, reorder = 0.05;
    };
    LossyRelay(asio::ip::udp::endpoint server, unsigned seed, Odds odds);
    LossyRelay(asio::ip::udp::endpoint server, unsigned seed) : LossyRelay(server, seed, Odds{}) {}
    ~LossyRelay();
    /// Where the client should send its request.
    asio::ip::udp::endpoint endpoint() const;
    std::size_t spoiled() const { return spoiled_; }

private:
    void pump(asio::ip::udp::socket& in, std::vector<std::uint8_t>& buffer, asio::ip::udp::endpoint& from, bool fromClient);
    void forward(std::vector<std::uint8_t> datagram, bool toServer);

    asio::io_context io_;
    asio::ip::udp::socket clientSide_, serverSide_;
    asio::ip::udp::endpoint server_, serverTid_, client_, fromA_, fromB_;
    std::vector<std::uint8_t> bufA_, bufB_;
    std::optional<std::vector<std::uint8_t>> held_[2];
    std::mt19937 rng_;
    Odds odds_;
    bool started_ = false;
    std::atomic<std::size_t> spoiled_{0};
    std::thread thread_;
};

}  // namespace tftp::test
