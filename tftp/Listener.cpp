#include "tftp/Listener.h"

#include <future>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "tftp/Net.h"
#include "tftp/Status.h"

using asio::ip::udp;

namespace tftp {

Listeners::Listeners(asio::io_context& io, const TTFTPTuning& tuning, bool broadcast, ServerEvents& events,
                     Admission& admission)
    : tuning_(tuning), broadcast_(broadcast), events_(events), admission_(admission), io_(io),
      guard_(asio::make_work_guard(io)) {}

Listeners::~Listeners() { finish(); }

void Listeners::bind(const TSocketBinding& wanted) {
    auto l = std::make_unique<Socket>(io_);
    const std::string where = ListeningPlace(wanted.IP, wanted.Port);
    asio::error_code ec;
    udp::endpoint ep;
    if (wanted.IP.empty()) {
        // One socket for both families; IPv4 alone where there is no IPv6.
        l->socket.open(udp::v6(), ec);
        if (!ec) {
            l->socket.set_option(asio::ip::v6_only(false), ec);
            l->dualStack = !ec;
            ep = udp::endpoint(asio::ip::address_v6::any(), wanted.Port);
        }
        if (ec) {
            asio::error_code ignored;
            l->socket.close(ignored);
            l->socket.open(udp::v4(), ec);
            ep = udp::endpoint(asio::ip::address_v4::any(), wanted.Port);
        }
    } else {
        const auto address = asio::ip::make_address(wanted.IP, ec);
        if (ec) throw Exception("Cannot listen on \"" + wanted.IP + "\": it is not an IPv4 or IPv6 address");
        ep = udp::endpoint(address, wanted.Port);
        l->socket.open(ep.protocol(), ec);
    }
    if (ec) throw Exception("Cannot listen on " + where + ": cannot open a UDP socket (" + ec.message() + ")");
    l->socket.bind(ep, ec);
    if (ec) {
        // Winsock's codes do not compare equal to the generic ones everywhere;
        // Asio's names for them do.
        if (ec == asio::error::access_denied) ec = std::make_error_code(std::errc::permission_denied);
        else if (ec == asio::error::address_in_use) ec = std::make_error_code(std::errc::address_in_use);
        throw Exception(DescribeBindFailure(where, wanted.Port, ec, net::ProgramPath()));
    }
    asio::error_code optional;
    l->socket.non_blocking(true, optional);
    net::EnableDestinationAddress(l->socket);
    net::IgnoreIcmpErrors(l->socket);
    // A burst of requests (a lab of machines booting at once) must not
    // overflow the listening socket.
    l->socket.set_option(asio::socket_base::receive_buffer_size(tuning_.SocketBufferBytes), optional);
    if (broadcast_) {
        // Serving without broadcast beats not serving: say so and go on.
        l->socket.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) warnings_.push_back(DescribeBroadcastRefused(where, ec.message()));
    }
    l->binding.IP = wanted.IP;
    l->binding.Port = l->socket.local_endpoint().port();
    sockets_.push_back(std::move(l));
}

void Listeners::start(const std::function<void()>& pump) {
    for (auto& l : sockets_) {
        events_.postHeld([this, text = DescribeListening(l->binding.IP, l->binding.Port, l->dualStack)] {
            events_.status(tsListening, text);
        });
        receive(*l);
    }
    for (const auto& w : warnings_) events_.postHeld([this, w] { events_.status(tsInfo, w); });
    // The start's notes are delivered before SetActive(true) returns, so they
    // come before anything the controlling thread says next (the window logs
    // its start line right after). Nothing else is queued yet: no datagram is
    // read before the listening thread runs.
    while (!events_.waitPoolIdle(std::chrono::milliseconds(10)))
        if (pump) pump();
    thread_ = std::thread([this] { io_.run(); });
}

void Listeners::close() {
    std::promise<void> closed;
    asio::post(io_, [&] {
        for (auto& l : sockets_) {
            asio::error_code ignored;
            l->socket.close(ignored);
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

void Listeners::finish() {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
}

std::vector<std::uint16_t> Listeners::ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& l : sockets_) ports.push_back(l->binding.Port);
    return ports;
}

void Listeners::receive(Socket& l) {
    // Wait, then drain: the reactor reports readiness once per arrival, so
    // every queued datagram is taken before waiting again.
    l.socket.async_wait(asio::socket_base::wait_read, [this, &l](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || !l.socket.is_open()) return;
        // At most a few hundred at a time, so the sockets being opened for
        // new transfers (posted here) are not held up by a flood.
        for (int guard = 0; guard < 256; ++guard) {
            asio::error_code rec;
            asio::ip::address to;
            const std::size_t n = net::ReceiveWithDestination(l.socket, l.buffer, l.from, to, rec);
            if (rec == asio::error::would_block || !l.socket.is_open()) break;
            if (rec) continue;  // an ICMP report of an earlier send: says nothing about this port
            if (events_.stopping) continue;
            events_.postHeld([this, &l, data = std::vector<std::uint8_t>(l.buffer.begin(), l.buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                              from = l.from, to]() mutable { triage(l, std::move(data), from, to); });
        }
        receive(l);
    });
}

void Listeners::reply(Socket& l, const udp::endpoint& to, ErrorCode code, const std::string& text) {
    auto packet = std::make_shared<std::vector<std::uint8_t>>();
    EncodeError(*packet, code, text);
    asio::post(io_, [&l, to, packet] {
        asio::error_code ignored;  // a lost ERROR costs the client a timeout, nothing more
        l.socket.send_to(asio::buffer(*packet), to, 0, ignored);
    });
}

void Listeners::triage(Socket& l, std::vector<std::uint8_t> data, udp::endpoint from, asio::ip::address to) {
    const auto peer = Unmapped(from);
    TSocketBinding binding = l.binding;
    binding.PeerIP = peer.address().to_string();
    binding.PeerPort = peer.port();
    events_.udpRead(data, binding);
    if (events_.stopping) return;

    const auto opcode = PeekOpcode(data);
    // Never answer an ERROR with an ERROR: two confused peers would ping-pong.
    if (opcode == Wire(Opcode::Error)) return;
    auto decoded = DecodeRequest(data);
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
        // DATA or ACK on the server's port belongs to no transfer here.
        const bool stray = opcode == Wire(Opcode::Data) || opcode == Wire(Opcode::Ack);
        const ErrorCode told = stray ? ErrorCode::UnknownTid : ErrorCode::IllegalOperation;
        reply(l, from, told,
              stray ? std::string("Unknown transfer ID: send requests to this port, data to the transfer's port")
                    : "Illegal TFTP operation: " + e->reason);
        events_.status(tsFailed, DescribeBadDatagram(EndpointText(peer), e->reason, told));
        return;
    }
    admission_.admit(data, std::get<Request>(decoded), from, to,
                     [this, &l, from](ErrorCode code, const std::string& text) { reply(l, from, code, text); });
}

}  // namespace tftp
