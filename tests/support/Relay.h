#pragma once
// An impairing UDP relay between one TFTP client and the server, on
// loopback. The client sends its request to the relay's port; the relay
// passes it to the server's listening port and, for every server TID (the
// ephemeral port a transfer answers from), opens a relay port of its own, so
// the client sees the TID change exactly as it would without the relay.
//
// Two ways to spoil traffic, together or apart:
//  - scripted rules: the first count datagrams of a kind (direction, opcode,
//    block) are dropped or duplicated, requests included, so a test can lose
//    exactly the datagram it means;
//  - seeded odds: any other datagram may be dropped, duplicated, held back
//    behind the next one (reordered) or delayed, decided by a generator
//    seeded from the test, so a failure can be replayed with its seed.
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

namespace tests {

/// The seeded odds of spoiling a datagram that no rule matched.
struct Impairment {
    double drop = 0;  ///< chance a datagram is lost
    double duplicate = 0;  ///< chance it is sent twice
    double reorder = 0;  ///< chance it is held back and sent after the next one
    double delay = 0;  ///< chance it is delayed by up to maxDelayMs
    int maxDelayMs = 5;
    bool spareRequest = true;  ///< the client's first datagram always passes the odds
    /// The server's first answer (OACK, first DATA or ACK 0) always passes
    /// the odds too, so the client never repeats its request: a repeated
    /// request is a case of its own, tested apart.
    bool spareFirstReply = true;
};

/// What the relay does to a datagram a rule matches.
enum class RelayAction { Drop, Duplicate };

/// One rule: the first count datagrams of this kind in this direction get
/// action. block -1 matches any block number (and the requests, which have none).
struct RelayRule {
    bool toServer;  ///< client -> server (else server -> client)
    int opcode;  ///< 1 RRQ, 2 WRQ, 3 DATA, 4 ACK, 5 ERROR, 6 OACK
    int block;  ///< DATA/ACK block number to match, or -1
    RelayAction action;
    int count = 1;  ///< how many matching datagrams it applies to
};

/// One relay per client. Construction and destruction on the test's thread;
/// the relay runs on its own thread.
class Relay {
public:
    /// Test thread. Binds the relay's ports beside server and starts relaying.
    Relay(asio::ip::udp::endpoint server, std::uint64_t seed, Impairment odds, std::vector<RelayRule> rules = {});
    /// Test thread. A relay that only follows rules; every other datagram passes.
    Relay(asio::ip::udp::endpoint server, std::vector<RelayRule> rules)
        : Relay(server, 0, Impairment{}, std::move(rules)) {}
    /// Test thread. Stops the relay's thread and closes its sockets.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    /// Where the client sends its request. Any thread.
    asio::ip::udp::endpoint endpoint() const { return front_; }
    /// Datagrams seen, dropped, duplicated, reordered, delayed, and one line
    /// a datagram a rule spoiled, for failure messages. Any thread.
    std::string summary() const;
    /// The seed the relay's decisions come from. Any thread.
    std::uint64_t seed() const { return seed_; }
    /// Datagrams spoiled in any way so far. Any thread.
    std::uint64_t spoiled() const { return dropped_ + duplicated_ + reordered_ + delayed_; }
    /// How many rules have been used up (applied count times). Any thread.
    int rulesSpent() const;
    /// How many datagrams with this opcode the relay has received in this
    /// direction, whatever it then did with them. Any thread.
    std::size_t seen(bool toServer, int opcode) const;

private:
    struct Side;
    void receiveFront();
    void receiveBack();
    void receiveServerSide(const std::shared_ptr<Side>& side);
    /// Applies the first live rule that matches d; false when none did.
    bool applyRule(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& dest,
                   const std::vector<std::uint8_t>& d, bool toServer);
    /// Applies the odds to one datagram going out of socket to dest.
    void impair(asio::ip::udp::socket& socket, asio::ip::udp::endpoint dest, std::vector<std::uint8_t> d, int lane);
    void sendNow(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& dest,
                 const std::vector<std::uint8_t>& d);

    asio::io_context io_;
    asio::ip::udp::socket front_socket_;  ///< faces the client for requests
    asio::ip::udp::socket back_socket_;  ///< talks to the server's listening port and its TIDs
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
    std::map<int, Held> held_;  ///< per direction: a datagram waiting to be sent late

    mutable std::mutex mutex_;  ///< guards the rules' records below
    std::vector<RelayRule> rules_;
    std::vector<int> used_;  ///< applications per rule
    std::string ruleLog_;  ///< one line a datagram a rule spoiled
    std::map<std::pair<bool, int>, std::size_t> seenBy_;  ///< (toServer, opcode) -> datagrams
    std::atomic<std::uint64_t> seen_{0}, dropped_{0}, duplicated_{0}, reordered_{0}, delayed_{0};
    std::thread thread_;
};

}  // namespace tests
