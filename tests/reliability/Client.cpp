/*
 * Builds and parses TFTP packets byte by byte and runs whole downloads and uploads over one UDP
 * socket. get and put each send a request to the listening port, take the address that answers as
 * the transfer endpoint, and loop on receive until the file is through, an ERROR arrives or the
 * retries run out. receive drives the io_context itself, so nothing moves between calls. Block
 * counters are 64-bit and only their low 16 bits travel, so comparisons with received numbers are
 * made modulo 65536.
 */
#include "Client.h"

#include <algorithm>

namespace reliability {

using asio::ip::udp;

// Every string ends in a NUL, options included as name then value. Request(1, "a", "octet") gives
// 0, 1, 'a', 0, "octet", 0: ten bytes.
Bytes Request(int opcode, const std::string& name, const std::string& mode,
              const std::vector<std::pair<std::string, std::string>>& options) {
    Bytes b{0, static_cast<std::uint8_t>(opcode)};
    const auto put = [&](const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    };
    put(name);
    put(mode);
    for (const auto& [k, v] : options) {
        put(k);
        put(v);
    }
    return b;
}

Bytes Ack(std::uint16_t block) { return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)}; }

Bytes DataPacket(std::uint16_t block, const std::string& payload) {
    Bytes b{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ErrorPacket(std::uint16_t code, const std::string& text) {
    Bytes b{0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

int OpcodeOf(const Bytes& d) { return d.size() < 2 ? 0 : (d[0] << 8 | d[1]); }
// The -1 for a short datagram can't be mistaken for block 0, which put relies on when it waits for
// ACK 0.
int Field16(const Bytes& d) { return d.size() < 4 ? -1 : (d[2] << 8 | d[3]); }

// i * 13 alone repeats every 256 bytes, so all 512-byte blocks would be equal. The i / 509 term
// shifts them: with seed 0, offset 0 holds 0 and offset 512 holds 1.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + seed * 7 + i / 509) & 0xFF);
    return s;
}

namespace {

// Strings start after the opcode. A last string without its NUL is dropped, and so is a name
// without a value.
std::vector<std::pair<std::string, std::string>> ParseOack(const Bytes& d) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> fields;
    std::string cur;
    for (std::size_t i = 2; i < d.size(); ++i) {
        if (d[i] == 0) {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(d[i]));
        }
    }
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) out.emplace_back(fields[i], fields[i + 1]);
    return out;
}

// The received names are lowered before comparing, so name must be passed in lower case. The first
// match wins; fallback stands for an option the server did not grant.
std::uint16_t OptionValue(const std::vector<std::pair<std::string, std::string>>& options, const std::string& name,
                          std::uint16_t fallback) {
    for (const auto& [k, v] : options) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == name) return static_cast<std::uint16_t>(std::stoul(v));
    }
    return fallback;
}

std::string ErrorText(const Bytes& d) {
    std::string s;
    for (std::size_t i = 4; i < d.size() && d[i] != 0; ++i) s.push_back(static_cast<char>(d[i]));
    return s;
}

}  // namespace

Client::Client(udp::endpoint server) : socket_(io_), server_(server) {
    socket_.open(server.protocol());
    // Binding to the server's own address works only when that address belongs to this machine.
    socket_.bind(udp::endpoint(server.address(), 0));
}

void Client::sendTo(const Bytes& bytes, const udp::endpoint& to) {
    // A failed send is treated like a lost datagram: the caller's timeout resends.
    asio::error_code ignored;
    socket_.send_to(asio::buffer(bytes), to, 0, ignored);
}

std::optional<Bytes> Client::receive(std::chrono::milliseconds timeout, udp::endpoint* from) {
    // Larger than any UDP payload, so no datagram is cut short.
    Bytes buf(70000);
    udp::endpoint sender;
    std::optional<std::size_t> got;
    socket_.async_receive_from(asio::buffer(buf), sender, [&](const asio::error_code& ec, std::size_t n) {
        if (!ec) got = n;
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
        // The pending handler refers to buf, sender and got on this stack frame, so it must finish
        // before we return. It may still deliver a datagram that came in just at the deadline,
        // hence the second check.
        socket_.cancel();
        io_.restart();
        io_.run();
        if (!got) return std::nullopt;
    }
    buf.resize(*got);
    if (from) *from = sender;
    return buf;
}

ClientResult Client::get(const std::string& name, const ClientOptions& o) {
    ClientResult r;
    // last is what a timeout resends: the request at first, then the newest ACK.
    Bytes last = Request(1, name, o.mode, o.options);
    sendTo(last, server_);
    bool locked = false;
    std::uint16_t blk = 512, window = 1;
    std::uint64_t expected = 1, sinceAck = 0;
    bool gapReported = false;
    int tries = 0;
    for (;;) {
        udp::endpoint from;
        auto d = receive(o.timeout, &from);
        if (!d) {
            if (++tries > o.retries) {
                r.failure = "timed out waiting for block " + std::to_string(expected);
                return r;
            }
            ++r.retransmits;
            sendTo(last, locked ? r.tid : server_);
            continue;
        }
        if (locked && from != r.tid) continue;  // a foreign TID never touches our transfer
        const int op = OpcodeOf(*d);
        if (op == 5) {
            r.error = std::make_pair(Field16(*d), ErrorText(*d));
            return r;
        }
        if (!locked) {
            locked = true;
            r.tid = from;
        }
        if (op == 6) {
            // Until block 1 arrives, a repeated OACK means ACK 0 was lost, so it is answered
            // again.
            if (expected != 1) continue;
            r.gotOack = true;
            r.oack = ParseOack(*d);
            blk = OptionValue(r.oack, "blksize", 512);
            window = OptionValue(r.oack, "windowsize", 1);
            last = Ack(0);
            sendTo(last, r.tid);
            continue;
        }
        if (op != 3 || d->size() < 4) continue;
        tries = 0;
        const std::uint16_t block = static_cast<std::uint16_t>(Field16(*d));
        const std::size_t len = d->size() - 4;
        if (block == static_cast<std::uint16_t>(expected & 0xFFFF)) {
            r.data.append(d->begin() + 4, d->end());
            gapReported = false;
            // A short block ends the file, so a 1024-byte file in 512-byte blocks ends with an
            // empty third one.
            const bool end = len < blk;
            ++expected;
            if (end || ++sinceAck >= window) {
                sinceAck = 0;
                last = Ack(static_cast<std::uint16_t>(expected - 1));
                sendTo(last, r.tid);
            }
            if (end) {
                r.ok = true;
                // Dally: a repeated last block means our last ACK was lost.
                for (;;) {
                    udp::endpoint f;
                    auto again = receive(o.dally, &f);
                    if (!again) break;
                    if (f == r.tid && OpcodeOf(*again) == 3) sendTo(last, r.tid);
                }
                return r;
            }
        } else {
            // Distance modulo 65536: expecting 5, block 4 gives 1 (a repeat), while block 7 gives
            // 65534, which counts as ahead.
            const std::uint16_t behind = static_cast<std::uint16_t>((expected & 0xFFFF) - block);
            if (behind >= 1 && behind < 0x8000) {
                // A repeat of what we have: the server missed our ACK.
                if (window == 1 || behind == 1) sendTo(Ack(static_cast<std::uint16_t>(expected - 1)), r.tid);
            } else if (!gapReported) {
                // A block past a lost one: ask for a resend from the gap.
                gapReported = true;
                sinceAck = 0;
                last = Ack(static_cast<std::uint16_t>(expected - 1));
                sendTo(last, r.tid);
            }
        }
    }
}

ClientResult Client::put(const std::string& name, const std::string& payload, const ClientOptions& o) {
    ClientResult r;
    const Bytes request = Request(2, name, o.mode, o.options);
    sendTo(request, server_);
    std::uint16_t blk = 512, window = 1;
    int tries = 0;
    for (;;) {
        udp::endpoint from;
        auto d = receive(o.timeout, &from);
        if (!d) {
            if (++tries > o.retries) {
                r.failure = "no answer to the request";
                return r;
            }
            ++r.retransmits;
            sendTo(request, server_);
            continue;
        }
        const int op = OpcodeOf(*d);
        if (op == 5) {
            r.error = std::make_pair(Field16(*d), ErrorText(*d));
            return r;
        }
        r.tid = from;
        if (op == 6) {
            r.gotOack = true;
            r.oack = ParseOack(*d);
            blk = OptionValue(r.oack, "blksize", 512);
            window = OptionValue(r.oack, "windowsize", 1);
            break;
        }
        if (op == 4 && Field16(*d) == 0) break;
    }
    // The extra block is the short one that ends the file: 1000 bytes make 2 blocks of 512, 1024
    // make 3, and an empty payload makes 1.
    const std::uint64_t blocks = payload.size() / blk + 1;
    // base is the oldest unacknowledged block and next the one to send, so next - base blocks are
    // in flight.
    std::uint64_t base = 1, next = 1;
    tries = 0;
    const auto sendBlock = [&](std::uint64_t seq) {
        // For the last block off may equal the payload size, where substr gives an empty string.
        const std::size_t off = static_cast<std::size_t>((seq - 1) * blk);
        sendTo(DataPacket(static_cast<std::uint16_t>(seq & 0xFFFF), payload.substr(off, blk)), r.tid);
    };
    for (;;) {
        while (next < base + window && next <= blocks) sendBlock(next++);
        udp::endpoint from;
        auto d = receive(o.timeout, &from);
        if (!d) {
            if (++tries > o.retries) {
                r.failure = "timed out at block " + std::to_string(base);
                return r;
            }
            ++r.retransmits;
            next = base;  // go back to the oldest unacknowledged block
            continue;
        }
        if (from != r.tid) continue;
        const int op = OpcodeOf(*d);
        if (op == 5) {
            r.error = std::make_pair(Field16(*d), ErrorText(*d));
            return r;
        }
        if (op == 6 && base == 1) {
            // A repeated OACK: our first DATA was lost.
            next = base;
            continue;
        }
        if (op != 4 || d->size() != 4) continue;
        const std::uint16_t prev = static_cast<std::uint16_t>((base - 1) & 0xFFFF);
        // Wraps correctly: with base 65536, prev is 65535 and an ACK of 0 advances by 1.
        const std::uint64_t advance = static_cast<std::uint16_t>(Field16(*d) - prev);
        if (advance == 0) {
            // A repeated ACK of what we had: in a window it asks for a resend.
            if (window > 1 && next > base) next = base;
            continue;
        }
        // An old ACK wraps to a huge advance: with base 10 and next 14, ACK 8 gives 65535, more
        // than the 4 in flight.
        if (advance > next - base) continue;
        tries = 0;
        base += advance;
        if (base > blocks) {
            r.ok = true;
            return r;
        }
        // With a window of 4 and blocks 1 to 4 sent, ACK 2 moves base to 3, and the loop sends 3
        // to 6.
        if (base < next) next = base;  // the server asks for a resend from here
    }
}

}  // namespace reliability
