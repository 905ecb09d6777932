#include "tests/support/Relay.h"

#include "tests/support/Loopback.h"

#include <future>
#include <sstream>

#include <asio/post.hpp>

namespace tests {

using asio::ip::udp;

namespace {

const char* OpcodeName(int opcode) {
    static const char* const names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR", "OACK"};
    return opcode >= 1 && opcode <= 6 ? names[opcode] : names[0];
}

}  // namespace

/// A relay port standing for one server TID towards the client.
struct Relay::Side {
    explicit Side(asio::io_context& io) : socket(io) {}
    udp::socket socket;  ///< the client talks to this port
    udp::endpoint serverTid;  ///< the server's transfer endpoint behind it
    udp::endpoint from;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(70000);
};

Relay::Relay(udp::endpoint server, std::uint64_t seed, Impairment odds, std::vector<RelayRule> rules)
    : front_socket_(io_), back_socket_(io_), server_(server), frontBuf_(70000), backBuf_(70000), rng_(seed),
      seed_(seed), odds_(odds), rules_(std::move(rules)), used_(rules_.size(), 0) {
    front_socket_.open(server.protocol());
    front_socket_.bind(udp::endpoint(server.address(), 0));
    front_ = front_socket_.local_endpoint();
    back_socket_.open(server.protocol());
    // The server-facing socket speaks from this process's own loopback
    // address: another test process's server, still resending to a port it
    // used before, cannot reach it and pass for this server's TID.
    back_socket_.bind(udp::endpoint(server.address() == asio::ip::address(asio::ip::address_v4::loopback())
                                        ? asio::ip::address(OwnLoopbackAddress())
                                        : server.address(),
                                    0));
    receiveFront();
    receiveBack();
    thread_ = std::thread([this] { io_.run(); });
}

Relay::~Relay() {
    std::promise<void> done;
    asio::post(io_, [&] {
        asio::error_code ignored;
        front_socket_.close(ignored);
        back_socket_.close(ignored);
        for (auto& [ep, side] : sides_) side->socket.close(ignored);
        io_.stop();
        done.set_value();
    });
    done.get_future().wait();
    thread_.join();
}

std::string Relay::summary() const {
    std::ostringstream s;
    s << "relay seed " << seed_ << ": " << seen_ << " datagrams, " << dropped_ << " dropped, " << duplicated_
      << " duplicated, " << reordered_ << " reordered, " << delayed_ << " delayed\n";
    std::lock_guard lock(mutex_);
    s << ruleLog_;
    return s.str();
}

int Relay::rulesSpent() const {
    std::lock_guard lock(mutex_);
    int spent = 0;
    for (std::size_t i = 0; i < rules_.size(); ++i) spent += used_[i] >= rules_[i].count;
    return spent;
}

std::size_t Relay::seen(bool toServer, int opcode) const {
    std::lock_guard lock(mutex_);
    auto it = seenBy_.find({toServer, opcode});
    return it == seenBy_.end() ? 0 : it->second;
}

void Relay::receiveFront() {
    front_socket_.async_receive_from(asio::buffer(frontBuf_), from_, [this](const asio::error_code& ec, std::size_t n) {
        if (ec) return;
        ++seen_;
        client_ = from_;
        std::vector<std::uint8_t> d(frontBuf_.begin(), frontBuf_.begin() + static_cast<std::ptrdiff_t>(n));
        if (applyRule(back_socket_, server_, d, true)) {
            // a rule decided
        } else if (!requestSeen_ && odds_.spareRequest) {
            requestSeen_ = true;
            sendNow(back_socket_, server_, d);
        } else {
            requestSeen_ = true;
            impair(back_socket_, server_, std::move(d), 0);
        }
        receiveFront();
    });
}

void Relay::receiveBack() {
    // Replies from the server arrive here, from its TIDs.
    back_socket_.async_receive_from(
        asio::buffer(backBuf_), backFrom_, [this](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            ++seen_;
            std::vector<std::uint8_t> d(backBuf_.begin(), backBuf_.begin() + static_cast<std::ptrdiff_t>(n));
            auto it = sides_.find(backFrom_);
            if (it == sides_.end()) {
                // A new TID: give it a port of its own towards the client.
                auto side = std::make_shared<Side>(io_);
                side->socket.open(backFrom_.protocol());
                side->socket.bind(udp::endpoint(backFrom_.address(), 0));
                side->serverTid = backFrom_;
                it = sides_.emplace(backFrom_, side).first;
                receiveServerSide(side);
            }
            if (applyRule(it->second->socket, client_, d, false)) {
                // a rule decided
            } else if (!replySeen_ && odds_.spareFirstReply) {
                replySeen_ = true;
                sendNow(it->second->socket, client_, d);
            } else {
                replySeen_ = true;
                impair(it->second->socket, client_, std::move(d), 1);
            }
            receiveBack();
        });
}

void Relay::receiveServerSide(const std::shared_ptr<Side>& side) {
    side->socket.async_receive_from(
        asio::buffer(side->buffer), side->from, [this, side](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            ++seen_;
            client_ = side->from;
            std::vector<std::uint8_t> d(side->buffer.begin(), side->buffer.begin() + static_cast<std::ptrdiff_t>(n));
            // The client to the server's TID, through the shared back socket
            // so the server sees one peer port.
            if (!applyRule(back_socket_, side->serverTid, d, true))
                impair(back_socket_, side->serverTid, std::move(d), 2);
            receiveServerSide(side);
        });
}

bool Relay::applyRule(udp::socket& socket, const udp::endpoint& dest, const std::vector<std::uint8_t>& d,
                      bool toServer) {
    const int opcode = d.size() >= 2 ? (d[0] << 8 | d[1]) : 0;
    const int block = d.size() >= 4 && (opcode == 3 || opcode == 4) ? (d[2] << 8 | d[3]) : -1;
    RelayAction action;
    {
        std::lock_guard lock(mutex_);
        ++seenBy_[{toServer, opcode}];
        std::size_t i = 0;
        for (; i < rules_.size(); ++i) {
            const RelayRule& r = rules_[i];
            if (used_[i] < r.count && r.toServer == toServer && r.opcode == opcode && (r.block < 0 || r.block == block))
                break;
        }
        if (i == rules_.size()) return false;
        ++used_[i];
        action = rules_[i].action;
        ruleLog_ += std::string(action == RelayAction::Drop ? "  dropped " : "  duplicated ") +
                    (toServer ? "client->server " : "server->client ") + OpcodeName(opcode) +
                    (block >= 0 ? " block " + std::to_string(block) : std::string()) + "\n";
    }
    if (action == RelayAction::Drop) {
        ++dropped_;
    } else {
        ++duplicated_;
        sendNow(socket, dest, d);
        sendNow(socket, dest, d);
    }
    return true;
}

void Relay::sendNow(udp::socket& socket, const udp::endpoint& dest, const std::vector<std::uint8_t>& d) {
    asio::error_code ignored;  // a failed send is one more loss
    socket.send_to(asio::buffer(d), dest, 0, ignored);
}

void Relay::impair(udp::socket& socket, udp::endpoint dest, std::vector<std::uint8_t> d, int lane) {
    // Client->server lanes 0 and 2 share the reorder slot: they are one direction.
    const int dir = lane == 1 ? 1 : 0;
    std::uniform_real_distribution<double> u(0, 1);
    const double roll = u(rng_);
    const double delayRoll = u(rng_);
    const int delayMs = std::uniform_int_distribution<int>(1, std::max(1, odds_.maxDelayMs))(rng_);
    auto flushHeld = [&] {
        auto it = held_.find(dir);
        if (it == held_.end()) return;
        Held h = std::move(it->second);
        held_.erase(it);
        sendNow(*h.socket, h.dest, h.data);
    };
    if (roll < odds_.drop) {
        ++dropped_;
        flushHeld();
        return;
    }
    if (roll < odds_.drop + odds_.reorder && held_.count(dir) == 0) {
        ++reordered_;
        held_[dir] = Held{&socket, dest, std::move(d)};
        // A held datagram must not wait forever when nothing follows it.
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(20));
        timer->async_wait([this, timer, dir](const asio::error_code& ec) {
            if (ec) return;
            auto it = held_.find(dir);
            if (it == held_.end()) return;
            Held h = std::move(it->second);
            held_.erase(it);
            sendNow(*h.socket, h.dest, h.data);
        });
        return;
    }
    const bool dup = roll < odds_.drop + odds_.reorder + odds_.duplicate;
    if (dup) ++duplicated_;
    if (delayRoll < odds_.delay) {
        ++delayed_;
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delayMs));
        auto box = std::make_shared<std::vector<std::uint8_t>>(std::move(d));
        timer->async_wait([this, timer, box, &socket, dest, dup](const asio::error_code& ec) {
            if (ec) return;
            sendNow(socket, dest, *box);
            if (dup) sendNow(socket, dest, *box);
        });
    } else {
        sendNow(socket, dest, d);
        if (dup) sendNow(socket, dest, d);
    }
    flushHeld();
}

}  // namespace tests
