/*
 * Plays the client side of TFTP over real UDP sockets, and can put a relay in between that drops,
 * doubles and swaps datagrams. Downloads and uploads block the calling thread: each wait runs the
 * client's own io context until a datagram or the timeout comes. The relay works on a thread of
 * its own, so both ends of a transfer can run while it forwards. Transfers count blocks in 64 bits
 * and cut them to 16 for the wire, which keeps the arithmetic right when block numbers wrap.
 */
#include "TestClient.h"

#include <asio/post.hpp>

#include "tftp/Options.h"

namespace tftp::test {

using asio::ip::udp;

TestClient::TestClient(udp::endpoint server) : socket_(io_), server_(server) {
    socket_.open(server.protocol());
    // Port 0 lets the system pick a free port. Binding to the server's own address works because
    // both run on the same machine.
    socket_.bind(udp::endpoint(server.address(), 0));
}

void TestClient::sendRaw(const std::vector<std::uint8_t>& bytes) { sendRawTo(bytes, server_); }

void TestClient::sendRawTo(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(bytes), to);
}

// Gives nullopt on a timeout and also on a receive error, which may come before the time is up. An
// empty datagram gives an empty vector instead.
std::optional<std::vector<std::uint8_t>> TestClient::receive(std::chrono::milliseconds timeout, udp::endpoint* from) {
    // Larger than any UDP datagram, so nothing is cut off.
    std::vector<std::uint8_t> buf(70000);
    udp::endpoint sender;
    std::optional<std::size_t> got;
    socket_.async_receive_from(asio::buffer(buf), sender, [&](const asio::error_code& ec, std::size_t n) {
        if (!ec) got = n;
    });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this. With one receive pending, it returns as soon as that completes.
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
        // The pending receive refers to buf, sender and got on this stack frame. Its handler must
        // run, cancelled or not, before the function returns.
        socket_.cancel();
        io_.restart();
        io_.run();
        // Checked again because a datagram may have completed just as the time ran out.
        if (!got) return std::nullopt;
    }
    buf.resize(*got);
    if (from) *from = sender;
    return buf;
}

namespace {

// A matching option whose value does not parse is passed over, so the fallback also covers bad
// numbers.
std::uint16_t OptionValue(const std::vector<Option>& options, const char* name, std::uint16_t fallback) {
    for (const auto& o : options) {
        std::uint64_t v = 0;
        if (EqualsNoCase(o.name, name) && ParseDecimal(o.value, 65535, v)) return static_cast<std::uint16_t>(v);
    }
    return fallback;
}

std::vector<std::uint8_t> RequestBytes(Opcode op, const std::string& name, const ClientOptions& options) {
    std::vector<std::uint8_t> v;
    EncodeRequest(v, Request{op, name, Mode::Octet, options.mode, options.options});
    return v;
}

// The cut to 16 bits turns block 65536 into 0 and 65537 into 1.
std::vector<std::uint8_t> AckBytes(std::uint64_t seq) {
    std::vector<std::uint8_t> v;
    EncodeAck(v, static_cast<std::uint16_t>(seq & 0xFFFF));
    return v;
}

// An OACK or ERROR answers either request; otherwise a read needs DATA 1 and a write ACK 0.
// Undecodable input gives false, so callers may take the Packet out after a true.
bool FirstAnswerToA(Opcode request, const std::variant<Packet, DecodeError>& decoded) {
    const auto* p = std::get_if<Packet>(&decoded);
    if (p == nullptr) return false;
    if (std::holds_alternative<Oack>(*p) || std::holds_alternative<ErrorPacket>(*p)) return true;
    if (request == Opcode::Rrq) {
        const auto* data = std::get_if<Data>(p);
        return data != nullptr && data->block == 1;
    }
    const auto* ack = std::get_if<Ack>(p);
    return ack != nullptr && ack->block == 0;
}

}  // namespace

// The variable last holds what a timeout sends again: the request at first, then the newest stored
// ACK. The variable expected is the next block wanted, so expected - 1 is the last one received in
// order.
ClientResult TestClient::get(const std::string& name, const ClientOptions& options) {
    ClientResult result;
    std::vector<std::uint8_t> last = RequestBytes(Opcode::Rrq, name, options);
    socket_.send_to(asio::buffer(last), server_);
    bool locked = false;
    std::uint16_t blk = 512, window = 1;
    std::uint64_t expected = 1, sinceAck = 0;
    bool gapReported = false;
    int tries = 0;
    for (;;) {
        udp::endpoint from;
        auto d = receive(options.timeout, &from);
        if (!d) {
            // With retries at 3 there are three resends, and the fourth timeout in a row fails. A
            // DATA packet starts the count over.
            if (++tries > options.retries) {
                result.failure = "timed out";
                return result;
            }
            // Until an answer arrives only the listening port is known; afterwards the transfer
            // lives on the port that answered.
            socket_.send_to(asio::buffer(last), locked ? result.tid : server_);
            continue;
        }
        if (locked && from != result.tid) {
            ++result.foreign;
            continue;
        }
        auto decoded = Decode(*d);
        if (!locked) {
            // Parallel test processes reuse each other's ports: a server
            // still resending to a port that was a client's gets its DATA
            // here. Our server's first answer is an OACK, an ERROR or DATA 1.
            if (!FirstAnswerToA(Opcode::Rrq, decoded)) continue;
            locked = true;
            result.tid = from;
        }
        if (std::holds_alternative<DecodeError>(decoded)) continue;
        auto& p = std::get<Packet>(decoded);
        if (auto* e = std::get_if<ErrorPacket>(&p)) {
            result.error = *e;
            return result;
        }
        if (auto* o = std::get_if<Oack>(&p)) {
            // A repeated OACK means ACK 0 was lost, so it is answered again, but only while no
            // data has been taken.
            if (expected != 1) continue;
            result.gotOack = true;
            result.oack = o->options;
            // What the server granted counts, not what was asked. Options missing from the OACK
            // fall back to 512 bytes and a window of 1.
            blk = OptionValue(o->options, "blksize", 512);
            window = OptionValue(o->options, "windowsize", 1);
            last = AckBytes(0);
            socket_.send_to(asio::buffer(last), result.tid);
            continue;
        }
        auto* data = std::get_if<Data>(&p);
        if (!data) continue;
        tries = 0;
        if (data->block == static_cast<std::uint16_t>(expected & 0xFFFF)) {
            result.data.append(data->payload.begin(), data->payload.end());
            gapReported = false;
            // A short block ends the file, and it may be empty: 1024 bytes at 512 arrive as 512,
            // 512 and 0.
            const bool end = data->payload.size() < blk;
            ++expected;
            // With a window of 4, blocks 1 to 3 go unanswered and block 4 is acknowledged. The
            // last block is acknowledged at once, however full the window is.
            if (end || ++sinceAck >= window) {
                sinceAck = 0;
                last = AckBytes(expected - 1);
                socket_.send_to(asio::buffer(last), result.tid);
            }
            if (end) {
                result.ok = true;
                return result;
            }
        } else {
            // Distance modulo 65536: expecting 5, block 4 gives 1, a repeat, while block 7 gives
            // 65534, a gap. Expecting 65536, block 65535 still gives 1.
            const std::uint16_t behind = static_cast<std::uint16_t>((expected & 0xFFFF) - data->block);
            if (behind >= 1 && behind < 0x8000) {
                // A repeat: our ACK was lost, say again where we are.
                if (window == 1 || behind == 1) socket_.send_to(asio::buffer(AckBytes(expected - 1)), result.tid);
            } else if (!gapReported) {
                // Acknowledging the last block in order asks the server to resume after it. One
                // ACK per gap is enough, as the rest of the window would otherwise each trigger
                // another; the next block in order clears the flag.
                gapReported = true;
                sinceAck = 0;
                last = AckBytes(expected - 1);
                socket_.send_to(asio::buffer(last), result.tid);
            }
        }
    }
}

// First repeats the request until it is answered, then sends with a sliding window. Blocks from
// base up to but not including next are sent and unacknowledged.
ClientResult TestClient::put(const std::string& name, const std::string& payload, const ClientOptions& options) {
    ClientResult result;
    auto request = RequestBytes(Opcode::Wrq, name, options);
    socket_.send_to(asio::buffer(request), server_);
    std::uint16_t blk = 512, window = 1;
    bool locked = false;
    int tries = 0;
    // Wait for ACK 0 or an OACK.
    for (;;) {
        udp::endpoint from;
        auto d = receive(options.timeout, &from);
        if (!d) {
            if (++tries > options.retries) {
                result.failure = "no answer to the request";
                return result;
            }
            socket_.send_to(asio::buffer(request), server_);
            continue;
        }
        auto decoded = Decode(*d);
        if (!FirstAnswerToA(Opcode::Wrq, decoded)) continue;  // a stray (see get)
        auto& p = std::get<Packet>(decoded);
        result.tid = from;
        locked = true;
        if (auto* e = std::get_if<ErrorPacket>(&p)) {
            result.error = *e;
            return result;
        }
        if (auto* o = std::get_if<Oack>(&p)) {
            result.gotOack = true;
            result.oack = o->options;
            blk = OptionValue(o->options, "blksize", 512);
            window = OptionValue(o->options, "windowsize", 1);
            break;
        }
        if (auto* a = std::get_if<Ack>(&p); a && a->block == 0) break;
    }
    (void)locked;
    // The extra block is the short one that ends the transfer: 1000 bytes at 512 make 2 blocks,
    // 1024 make 3 with the last empty, and an empty payload makes 1.
    const std::uint64_t blocks = payload.size() / blk + 1;
    std::uint64_t base = 1, next = 1;
    tries = 0;
    // Needs seq between 1 and blocks; beyond that the offset would pass the payload's end and the
    // subtraction would wrap.
    const auto sendBlock = [&](std::uint64_t seq) {
        const std::size_t off = static_cast<std::size_t>((seq - 1) * blk);
        const std::size_t len = std::min<std::size_t>(blk, payload.size() - off);
        std::vector<std::uint8_t> v;
        EncodeData(v, static_cast<std::uint16_t>(seq & 0xFFFF),
                   {reinterpret_cast<const std::uint8_t*>(payload.data()) + off, len});
        socket_.send_to(asio::buffer(v), result.tid);
    };
    // Fills the window first: with base 1 and a window of 4, blocks 1 to 4 go out and next becomes
    // 5.
    for (;;) {
        while (next < base + window && next <= blocks) sendBlock(next++);
        udp::endpoint from;
        auto d = receive(options.timeout, &from);
        if (!d) {
            if (++tries > options.retries) {
                result.failure = "timed out";
                return result;
            }
            next = base;  // go back
            continue;
        }
        if (from != result.tid) {
            ++result.foreign;
            continue;
        }
        auto decoded = Decode(*d);
        if (std::holds_alternative<DecodeError>(decoded)) continue;
        auto& p = std::get<Packet>(decoded);
        if (auto* e = std::get_if<ErrorPacket>(&p)) {
            result.error = *e;
            return result;
        }
        auto* a = std::get_if<Ack>(&p);
        if (!a) continue;
        const std::uint16_t prev = static_cast<std::uint16_t>((base - 1) & 0xFFFF);
        // Modulo 65536, so with base 65535 an ACK of block 0 advances by 2. A repeated ACK gives 0
        // and an older one a huge number; both are ignored, and resending is left to the timeout.
        const std::uint64_t advance = static_cast<std::uint16_t>(a->block - prev);
        if (advance == 0 || advance > next - base) continue;
        tries = 0;
        base += advance;
        if (base > blocks) {
            result.ok = true;
            return result;
        }
        // An ACK of 2 after sending 1 to 4 moves base to 3, and blocks 3 and 4 go out again.
        if (base < next) next = base;  // the server asks for a resend from here
    }
}

// Clients talk to one socket and the server sees the other. Both receives are queued before the
// thread starts, since run would return at once with no work.
LossyRelay::LossyRelay(udp::endpoint server, unsigned seed, Odds odds)
    : clientSide_(io_), serverSide_(io_), server_(server), serverTid_(server), bufA_(70000), bufB_(70000), rng_(seed),
      odds_(odds) {
    clientSide_.open(server.protocol());
    clientSide_.bind(udp::endpoint(server.address(), 0));
    serverSide_.open(server.protocol());
    serverSide_.bind(udp::endpoint(server.address(), 0));
    pump(clientSide_, bufA_, fromA_, true);
    pump(serverSide_, bufB_, fromB_, false);
    thread_ = std::thread([this] { io_.run(); });
}

LossyRelay::~LossyRelay() {
    // Closing on the relay's thread keeps the sockets from being used by two threads. It also
    // fails both receives, so run ends and the join can return.
    asio::post(io_, [this] {
        clientSide_.close();
        serverSide_.close();
    });
    thread_.join();
}

udp::endpoint LossyRelay::endpoint() const { return clientSide_.local_endpoint(); }

// Keeps one receive pending per direction by queuing itself again. The references outlive the
// call, so they must be to members; an error ends that direction.
void LossyRelay::pump(udp::socket& in, std::vector<std::uint8_t>& buffer, udp::endpoint& from, bool fromClient) {
    in.async_receive_from(asio::buffer(buffer), from, [this, &in, &buffer, &from, fromClient](const asio::error_code& ec, std::size_t n) {
        if (ec) return;
        // Copied because a held datagram must survive the next receive into the same buffer.
        std::vector<std::uint8_t> d(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (fromClient) {
            client_ = from;
        } else if (from != server_) {
            // The server answers from a new port per transfer; later client datagrams must go
            // there, not to the listening port.
            serverTid_ = from;
        }
        forward(std::move(d), fromClient);
        pump(in, buffer, from, fromClient);
    });
}

void LossyRelay::forward(std::vector<std::uint8_t> d, bool toServer) {
    auto& out = toServer ? serverSide_ : clientSide_;
    const auto to = toServer ? serverTid_ : client_;
    const auto sendNow = [&](const std::vector<std::uint8_t>& x) {
        // Send errors are swallowed, since an exception leaving the relay's thread would end the
        // process.
        asio::error_code ignored;
        out.send_to(asio::buffer(x), to, 0, ignored);
    };
    // The request itself always goes through: a client retrying a request
    // would start a second transfer, which is another test's matter.
    if (!started_) {
        started_ = true;
        sendNow(d);
        return;
    }
    std::uniform_real_distribution<double> u(0, 1);
    // One roll picks one fate. With all three odds at 0.1, 0.05 drops, 0.15 doubles, 0.25 holds
    // back and 0.6 passes.
    const double roll = u(rng_);
    auto& held = held_[toServer ? 1 : 0];
    if (roll < odds_.drop) {
        ++spoiled_;
    } else if (roll < odds_.drop + odds_.duplicate) {
        ++spoiled_;
        sendNow(d);
        sendNow(d);
    } else if (roll < odds_.drop + odds_.duplicate + odds_.reorder && !held) {
        ++spoiled_;
        // Returning here matters: the code below would send the held datagram straight away. If
        // the slot is already taken, the new datagram is simply sent.
        held = std::move(d);  // goes out after the next datagram this way
        return;
    } else {
        sendNow(d);
    }
    // Runs even when the current datagram was dropped. A held datagram with no successor this way
    // stays here, like a loss, until a resend releases it.
    if (held) {
        sendNow(*held);
        held.reset();
    }
}

}  // namespace tftp::test
