#pragma once
// The suites' own TFTP client, written apart from the engine: it builds and
// parses its own bytes and shares no code with the engine's codec, so a
// codec fault cannot hide behind a client that makes the same mistake.
// Lock-step and windowed (RFC 7440), RRQ and WRQ, with options, block-number
// rollover, and a linger after a download's last ACK to answer a repeated
// last block (RFC 1350), so a lost final ACK does not fail the server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace tests {

using Bytes = std::vector<std::uint8_t>;
/// Options as (name, value), in the order sent or received.
using Options = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::string mode = "octet";
    Options options;  ///< sent in this order
    std::chrono::milliseconds timeout{60};  ///< our retransmission timeout
    int retries = 40;  ///< consecutive timeouts before giving up (a loaded sanitizer build can stall for seconds)
    /// Silence after a download's last ACK before the client leaves; zero
    /// leaves at once. It must outlast several of the server's resends when
    /// the path loses datagrams: at 20 % loss a lost final ACK is often
    /// followed by a lost resend, and a client gone by then makes the server
    /// fail the transfer.
    std::chrono::milliseconds dally{500};
};

/// An ERROR packet as received.
struct PeerError {
    int code = 0;
    std::string message;
};

struct ClientResult {
    bool ok = false;
    std::string data;  ///< downloaded bytes (wire form for netascii)
    std::optional<PeerError> error;  ///< the server's ERROR, when one came
    Options oack;  ///< what the server's OACK carried
    bool gotOack = false;
    std::string failure;  ///< why we gave up, when we did
    asio::ip::udp::endpoint tid;  ///< the server's transfer endpoint
    std::size_t retransmits = 0;  ///< our own resends after a timeout
    std::size_t foreign = 0;  ///< datagrams from other endpoints once the TID was known
};

/// One client socket. A client belongs to the thread that made it; it has no
/// thread of its own.
class Client {
public:
    /// One socket on server's address family and address, an ephemeral port;
    /// defaults are the options get and put use when given none.
    explicit Client(asio::ip::udp::endpoint server, ClientOptions defaults = {});
    /// Downloads name (RRQ), windowed when the server grants windowsize.
    ClientResult get(const std::string& name) { return get(name, defaults_); }
    ClientResult get(const std::string& name, const ClientOptions& options);
    /// Uploads data as name (WRQ), windowed when the server grants windowsize.
    ClientResult put(const std::string& name, const std::string& data) { return put(name, data, defaults_); }
    ClientResult put(const std::string& name, const std::string& data, const ClientOptions& options);

    /// Sends raw bytes to any endpoint (hostile-input tests).
    void sendTo(const Bytes& bytes, const asio::ip::udp::endpoint& to);
    /// Sends raw bytes to the server's listening port.
    void send(const Bytes& bytes) { sendTo(bytes, server_); }
    /// Sends one request (opcode 1 RRQ, 2 WRQ) for name to the server's
    /// listening port, with options in this order, and returns at once:
    /// for tests that answer the server by hand.
    void sendRequest(int opcode, const std::string& name, const Options& options = {},
                     const std::string& mode = "octet");
    /// Waits up to timeout for one datagram; nothing when none came.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout, asio::ip::udp::endpoint* from = nullptr);
    /// The client's own endpoint (its TID).
    asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
    ClientOptions defaults_;
    /// One buffer for every receive, as large as any UDP payload: a fresh
    /// 64 KiB one each datagram cost hundreds of clients most of their time
    /// in page faults under ThreadSanitizer, whose allocator hands such
    /// blocks back to the kernel.
    Bytes rx_ = Bytes(65536);
};

// Byte builders and readers, independent of the engine's codec. Any thread.
Bytes RequestBytes(int opcode, const std::string& name, const std::string& mode, const Options& options = {});
Bytes AckBytes(std::uint16_t block);
Bytes DataBytes(std::uint16_t block, const std::string& payload);
Bytes ErrorBytes(std::uint16_t code, const std::string& text);
/// opcode of a datagram, 0 when shorter than 2 bytes.
int OpcodeOf(const Bytes& d);
/// Block number (DATA/ACK) or error code (ERROR), -1 when shorter than 4 bytes.
int Field16(const Bytes& d);

}  // namespace tests
