#pragma once
// A small TFTP client for the reliability tests, written apart from the
// engine (it builds and parses its own bytes) so a mistake shared with the
// server cannot hide. Lock-step and windowed (RFC 7440), RRQ and WRQ, with
// options. It lingers after a download's last ACK to answer a repeated last
// block, as RFC 1350 suggests, so a lost final ACK does not fail the server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

struct ClientOptions {
    std::string mode = "octet";
    std::vector<std::pair<std::string, std::string>> options;  ///< sent in this order
    std::chrono::milliseconds timeout{60};                    ///< our retransmission timeout
    int retries = 40;                                          ///< consecutive timeouts before giving up (a loaded sanitizer build can stall for seconds)
    /// Silence after a download's last ACK before the client leaves. It must
    /// outlast several of the server's resends (the tests cap its timeout at
    /// 100 ms): at 20 % loss a lost final ACK is often followed by a lost
    /// resend, and a client gone by then makes the server fail the transfer.
    std::chrono::milliseconds dally{500};
};

struct ClientResult {
    bool ok = false;
    std::string data;                                  ///< downloaded bytes (wire form)
    std::optional<std::pair<int, std::string>> error;  ///< the server's ERROR (code, text)
    std::vector<std::pair<std::string, std::string>> oack;
    bool gotOack = false;
    std::string failure;                               ///< why we gave up, when we did
    asio::ip::udp::endpoint tid;                       ///< the server's transfer endpoint
    std::size_t retransmits = 0;
};

class Client {
public:
    // A client belongs to the thread that made it; it has no thread of its own.

    /// One client socket on server's address family, an ephemeral port.
    explicit Client(asio::ip::udp::endpoint server);
    /// Downloads name (RRQ), windowed when the server grants windowsize.
    ClientResult get(const std::string& name, const ClientOptions& options = {});
    /// Uploads data as name (WRQ), windowed when the server grants windowsize.
    ClientResult put(const std::string& name, const std::string& data, const ClientOptions& options = {});

    /// Sends raw bytes to any endpoint (hostile-input tests).
    void sendTo(const Bytes& bytes, const asio::ip::udp::endpoint& to);
    /// Sends raw bytes to the server's listening port.
    void send(const Bytes& bytes) { sendTo(bytes, server_); }
    /// Waits up to timeout for one datagram; nothing when none came.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout, asio::ip::udp::endpoint* from = nullptr);
    /// The client's own endpoint (its TID).
    asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
};

// Byte builders, independent of the engine's codec.
Bytes Request(int opcode, const std::string& name, const std::string& mode,
              const std::vector<std::pair<std::string, std::string>>& options = {});
Bytes Ack(std::uint16_t block);
Bytes DataPacket(std::uint16_t block, const std::string& payload);
Bytes ErrorPacket(std::uint16_t code, const std::string& text);
/// opcode of a datagram, 0 when shorter than 2 bytes.
int OpcodeOf(const Bytes& d);
/// Block number (DATA/ACK) or error code (ERROR).
int Field16(const Bytes& d);

/// Deterministic file content: a misplaced block shows.
std::string Pattern(std::size_t size, unsigned seed);

}  // namespace reliability
