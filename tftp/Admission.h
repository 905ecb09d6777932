#pragma once
// The admission of a request: the duplicate check, the access event, the
// refusal's code, the server's limits and negotiation, the transfer's own
// socket, and the hand-over to a worker. Every request is accepted or
// refused here, and every refusal is answered and reported here.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tftp/Packet.h"
#include "tftp/RequestClaims.h"
#include "tftp/ServerEvents.h"
#include "tftp/Transfer.h"
#include "tftp/Worker.h"

namespace tftp {

/// A v4 client on the dual-stack socket arrives as ::ffff:a.b.c.d; it is
/// reported and served as the IPv4 address it is. Any thread.
asio::ip::udp::endpoint Unmapped(const asio::ip::udp::endpoint& ep);
/// "192.0.2.7:1234" or "[2001:db8::7]:1234". Any thread.
std::string EndpointText(const asio::ip::udp::endpoint& ep);

/// The reason an access handler gave for the refusal it is returning
/// (TTrivialFTPServer::ExplainRefusal), kept for the thread that runs it.
/// Any thread: each sees its own.
void SetRefusalReason(std::string why);

/// Sends an ERROR from the listening socket the request came to. Any thread.
using ListenerReply = std::function<void(ErrorCode code, const std::string& text)>;

class Admission {
public:
    /// Takes the access events and the refusal hook from owner. workers and
    /// listenIo outlive this. Controlling thread.
    Admission(TTrivialFTPServer& owner, const TTFTPTuning& tuning, ServerEvents& events,
              Workers& workers, asio::io_context& listenIo);

    /// Serves or refuses request, decoded from datagram, which came from
    /// `from` to local address `to`. A repeat of a request still being
    /// served is dropped unanswered: the running transfer's own
    /// retransmission answers the client, and a second transfer on a second
    /// TID would be left talking to nobody. So is a repeat that arrived
    /// (`arrived`: when the listener took it) before the transfer it repeats
    /// ended, though the event threads reach it only afterwards. Event
    /// thread.
    void admit(std::span<const std::uint8_t> datagram, const Request& request, const asio::ip::udp::endpoint& from,
               const asio::ip::address& to, std::chrono::steady_clock::time_point arrived, const ListenerReply& reply);

private:
    /// Ends the running transfer of client (an address; empty: any) that
    /// has waited longest without ever hearing from its peer; true when one
    /// was ended, its claim and socket then free. Event thread.
    bool endOldestUnheard(const std::string& client);
    /// The socket for a granted transfer, opened on the listening thread and
    /// bound to the address the client wrote to. Throws std::system_error.
    asio::ip::udp::socket openTransferSocket(Worker& worker, const asio::ip::udp::endpoint& peer,
                                             const asio::ip::address& to, const TransferParams& params);

    TTrivialFTPServer& owner_;
    const TTFTPTuning tuning_;
    Timing timing_;
    ServerEvents& events_;
    Workers& workers_;
    asio::io_context& listenIo_;
    TAccessFileEvent onReadFile_, onWriteFile_;
    std::function<bool(const String& requested, const String& handled)> fileExists_;
    RequestClaims claims_;
};

}  // namespace tftp
