#pragma once
// A seeded impairing relay between one TFTP client and the server, on
// loopback. The client sends its request to the relay's port; the relay
// passes it to the server's listening port and, for every server TID (the
// ephemeral port a transfer answers from), opens a relay port of its own, so
// the client sees the TID change exactly as it would without the relay.
// Every datagram after the first request may be dropped, duplicated, held
// back behind the next one (reordered) or delayed, decided by a generator
// seeded from the test, so a failure can be replayed with its seed.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

namespace reliability {

struct Impairment {
    double drop = 0;       ///< chance a datagram is lost
    double duplicate = 0;  ///< chance it is sent twice
    double reorder = 0;    ///< chance it is held back and sent after the next one
    double delay = 0;      ///< chance it is delayed by up to maxDelayMs
    int maxDelayMs = 5;
    bool spareRequest = true;  ///< the client's first datagram always passes
    /// The server's first answer (OACK, first DATA or ACK 0) always passes
    /// too, so the client never repeats its request: a repeated request is a
    /// case of its own, tested apart.
    bool spareFirstReply = true;
};

/// One relay per client. Construction and destruction on the test's thread;
/// the relay runs on its own thread.
class Relay {
public:
    /// Test thread. Binds the relay's ports beside server and starts relaying.
    Relay(asio::ip::udp::endpoint server, std::uint64_t seed, Impairment odds);
    /// Test thread. Stops the relay's thread and closes its sockets.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    /// Where the client sends its request. Any thread.
    asio::ip::udp::endpoint endpoint() const { return front_; }
    /// Datagrams seen, dropped, duplicated, reordered, delayed. Any thread.
    std::string summary() const;
    /// The seed the relay's decisions come from. Any thread.
    std::uint64_t seed() const { return seed_; }

private:
    struct Side;
    void receiveFront();
    void receiveBack();
    void receiveServerSide(const std::shared_ptr<Side>& side);
    /// Applies the odds to one datagram going out of socket to dest.
    void impair(asio::ip::udp::socket& socket, asio::ip::udp::endpoint dest, std::vector<std::uint8_t> d, int lane);
    void sendNow(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& dest, const std::vector<std::uint8_t>& d);

    asio::io_context io_;
    asio::ip::udp::socket front_socket_;  ///< faces the client for requests
    asio::ip::udp::socket back_socket_;   ///< talks to the server's listening port
    asio::ip::udp::endpoint front_, server_, client_, from_, backFrom_;
    std::vector<std::uint8_t> frontBuf_, backBuf_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<Side>> sides_;  ///< one per server TID
    std::mt19937_64 rng_;
    const std::uint64_t seed_;
    Impairment odds_;
    bool requestSeen_ = false;
    bool replySeen_ = false;
    struct Held {
        asio::ip::udp::socket* socket = nullptr;
        asio::ip::udp::endpoint dest;
        std::vector<std::uint8_t> data;
    };
    std::map<int, Held> held_;  ///< per lane (direction): a datagram waiting to be sent late
    std::atomic<std::uint64_t> seen_{0}, dropped_{0}, duplicated_{0}, reordered_{0}, delayed_{0};
    std::thread thread_;
};

}  // namespace reliability
