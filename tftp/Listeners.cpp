#include "tftp/Listeners.h"

#include <algorithm>
#include <future>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "tftp/Endpoint.h"
#include "tftp/Net.h"
#include "tftp/Status.h"
#include "toolkit/rtl/ProgramPath.h"

using asio::ip::udp;

namespace tftp {

Listeners::Listeners(asio::io_context& io, const TTFTPTuning& tuning, bool broadcast, ServerEvents& events,
                     EventThreads& eventThreads, InFlight& inflight, const StopFlag& stopping, Admission& admission)
    : tuning_(tuning), broadcast_(broadcast), events_(events), eventThreads_(eventThreads), inflight_(inflight),
      stopping_(stopping), admission_(admission), io_(io),
      guard_(asio::make_work_guard(io)),
      maxQueued_(static_cast<std::size_t>(std::max(1, tuning.MaxQueuedDatagrams))) {}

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
        throw Exception(DescribeBindFailure(where, wanted.Port, ec, ProgramPath()));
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
        eventThreads_.post(
            inflight_.held([this, text = DescribeListening(l->binding.IP, l->binding.Port, l->dualStack)] {
                events_.status(tsListening, text);
            }));
        receive(*l);
    }
    for (const auto& w : warnings_) eventThreads_.post(inflight_.held([this, w] { events_.status(tsInfo, w); }));
    // The start's notes are delivered before SetActive(true) returns, so they
    // come before anything the controlling thread says next (the window logs
    // its start line right after). Nothing else is queued yet: no datagram is
    // read before the listening thread runs.
    while (!eventThreads_.waitIdle(std::chrono::milliseconds(10)))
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
            if (stopping_.raised()) continue;
            // A flood must not queue without end while the event threads
            // fall behind: past the bound it is dropped here, unread, and
            // counted. Requests are small, so the byte bound only ever
            // bites on junk.
            if (queued_.load() >= maxQueued_ || queuedBytes_.load() + n > kMaxQueuedBytes) {
                ++dropped_;
                continue;
            }
            try {
                std::vector<std::uint8_t> data(l.buffer.begin(), l.buffer.begin() + static_cast<std::ptrdiff_t>(n));
                ++queued_;
                queuedBytes_ += n;
                eventThreads_.post(inflight_.held([this, &l, data = std::move(data), from = l.from, to, n,
                                                   arrived = std::chrono::steady_clock::now()]() mutable {
                    --queued_;
                    queuedBytes_ -= n;
                    try {
                        triage(l, std::move(data), from, to, arrived);
                    } catch (const std::bad_alloc&) {
                        // Out of memory for one datagram's work (a 32-bit
                        // process under a flood): that datagram is lost, the
                        // server goes on.
                        ++dropped_;
                    }
                }));
            } catch (const std::bad_alloc&) {
                ++dropped_;
            }
        }
        receive(l);
    });
}

void Listeners::reply(Socket& l, const udp::endpoint& to, const asio::ip::address& local, ErrorCode code,
                      const std::string& text) {
    auto packet = std::make_shared<std::vector<std::uint8_t>>();
    EncodeError(*packet, code, text);
    asio::post(io_, [this, &l, to, local, packet] {
        asio::error_code ignored;  // a lost ERROR costs the client a timeout, nothing more
        // From a fresh port, bound to the address the client wrote to: the
        // new TID tftp-hpa, atftpd and dnsmasq answer from too, and whatever
        // the peer says back goes to a closed port, never to this one.
        const auto peer = Unmapped(to);
        udp::socket fresh(io_);
        asio::error_code ec;
        fresh.open(peer.protocol(), ec);
        if (!ec && !local.is_unspecified() && local.is_v6() == peer.address().is_v6())
            fresh.bind(udp::endpoint(local, 0), ec);
        else if (!ec)
            fresh.bind(udp::endpoint(peer.protocol(), 0), ec);
        if (!ec) fresh.send_to(asio::buffer(*packet), peer, 0, ec);
        // Out of descriptors: the listening socket still tells the client.
        if (ec) l.socket.send_to(asio::buffer(*packet), to, 0, ignored);
    });
}

void Listeners::noteIgnored(const std::string& peer, const std::string& reason, std::optional<ErrorCode> told) {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(notes_);
        if (!ignoredNote_.due(std::chrono::steady_clock::now())) {
            ++ignoredSinceNote_;
            return;
        }
        before = ignoredSinceNote_;
        ignoredSinceNote_ = 0;
    }
    events_.status(tsFailed, DescribeBadDatagram(peer, reason, told, before));
}

void Listeners::noteDropped() {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(notes_);
        count = droppedNote_.take(dropped_.load(), std::chrono::steady_clock::now());
    }
    if (count == 0) return;
    events_.status(tsInfo, DescribeDropped(count, maxQueued_));
}

const char* Listeners::unanswerable(const udp::endpoint& peer) {
    if (peer.port() == 0) return "its source port is 0, which cannot be answered";
    const auto a = peer.address();
    if (a.is_unspecified()) return "its source address is unspecified, which cannot be answered";
    if (a.is_multicast()) return "its source is a multicast address, which cannot be answered";
    if (!a.is_v4()) return nullptr;
    const auto v4 = a.to_v4();
    if (v4 == asio::ip::address_v4::broadcast()) return "its source is the broadcast address, which cannot be answered";
    std::lock_guard lock(broadcastMutex_);
    // The interfaces' subnets change rarely (a cable, a DHCP lease): read
    // again at most every few seconds.
    const auto now = std::chrono::steady_clock::now();
    if (broadcastReadAt_ == std::chrono::steady_clock::time_point{} || now - broadcastReadAt_ > std::chrono::seconds(5)) {
        broadcasts_ = net::BroadcastAddresses();
        broadcastReadAt_ = now;
    }
    if (std::find(broadcasts_.begin(), broadcasts_.end(), v4) != broadcasts_.end())
        return "its source is a subnet's broadcast address, which cannot be answered";
    return nullptr;
}

void Listeners::triage(Socket& l, std::vector<std::uint8_t> data, udp::endpoint from, asio::ip::address to,
                       std::chrono::steady_clock::time_point arrived) {
    const auto peer = Unmapped(from);
    TSocketBinding binding = l.binding;
    binding.PeerIP = peer.address().to_string();
    binding.PeerPort = peer.port();
    events_.udpRead(data, binding);
    if (stopping_.raised()) return;

    noteDropped();
    // Before any state: an answer to such a source reaches nobody (port 0)
    // or everybody (a broadcast or multicast group), and a transfer for it
    // would hold a socket and a file until its retries ran out.
    if (const char* why = unanswerable(peer)) {
        noteIgnored(EndpointText(peer), why, std::nullopt);
        return;
    }

    const auto opcode = PeekOpcode(data);
    auto decoded = DecodeRequest(data);
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
        // Only a request's sender is owed an answer. DATA or ACK here belongs
        // to no transfer, an ERROR is never answered, and noise may come
        // from a service that answers everything (a spoofed source): each
        // answered would answer back, for ever.
        const bool request = opcode == Wire(Opcode::Rrq) || opcode == Wire(Opcode::Wrq);
        if (!request) {
            noteIgnored(EndpointText(peer), e->reason, std::nullopt);
            return;
        }
        reply(l, from, to, ErrorCode::IllegalOperation, "Illegal TFTP operation: " + e->reason);
        noteIgnored(EndpointText(peer), e->reason, ErrorCode::IllegalOperation);
        return;
    }
    admission_.admit(data, std::get<Request>(decoded), from, to, arrived,
                     [this, &l, from, to](const TftpError& error) { reply(l, from, to, error.code, error.message); });
}

}  // namespace tftp
