#pragma once
// A UDP relay between one real client and the server that drops or
// duplicates chosen datagrams, so that the clients' and the engine's
// recovery (RFC 1350 retransmission, RFC 1123 §4.2.3.1, the final ACK's
// dally) meet each other. The client sends its request to the relay's
// port; every server TID is presented to the client as a TID of the relay's,
// so the client sees the server's ports change exactly as they would.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// What the relay does to a matching datagram.
enum class TRelayAction { Drop, Duplicate };

/// One rule: the first count datagrams of this kind in this direction get
/// action. block -1 matches any block number (and the requests, which have none).
struct TRelayRule {
    bool toServer;          ///< client -> server (else server -> client)
    int opcode;             ///< 1 RRQ, 2 WRQ, 3 DATA, 4 ACK, 5 ERROR, 6 OACK
    int block;              ///< DATA/ACK block number to match, or -1
    TRelayAction action;
    int count = 1;          ///< how many matching datagrams it applies to
};

/// Relays for one client at a time. Construction and destruction on the
/// test's thread; the relay runs on a thread of its own.
class TLossyRelay {
public:
    /// Test thread. Binds the relay's request port on 127.0.0.1 and starts
    /// relaying to the server's port on 127.0.0.1.
    TLossyRelay(std::uint16_t serverPort, std::vector<TRelayRule> rules);
    /// Test thread. Stops the relay thread and closes its sockets.
    ~TLossyRelay();
    TLossyRelay(const TLossyRelay&) = delete;
    TLossyRelay& operator=(const TLossyRelay&) = delete;

    /// The port clients send their requests to. Any thread.
    std::uint16_t Port() const { return port_; }

    /// What the relay did, one line a datagram it dropped or duplicated and
    /// a count of the rest, for failure messages. Any thread.
    std::string Log() const;

    /// How many rules have been used up (applied count times). Any thread.
    int RulesSpent() const;

    /// How many datagrams with this opcode the relay has received in this
    /// direction, whatever it then did with them. Any thread.
    std::size_t Seen(bool toServer, int opcode) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};
