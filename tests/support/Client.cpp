#include "tests/support/Client.h"

#include <algorithm>
#include <cctype>

#include "tests/support/Loopback.h"

namespace tests {

using asio::ip::udp;

// Each string goes out with a zero byte after it, options as name then value. RequestBytes(1, "a",
// "octet") gives 10 bytes: 2 of opcode, 2 for the name, 6 for the mode. The high opcode byte is
// fixed at zero, so opcodes above 255 lose their upper bits.
Bytes RequestBytes(int opcode, const std::string& name, const std::string& mode, const Options& options) {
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

Bytes AckBytes(std::uint16_t block) {
    // Numbers go high byte first: block 258 is sent as 1, 2.
    return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

// An empty payload gives a bare 4-byte header, which put needs to end an upload whose size is a
// multiple of the block size.
Bytes DataBytes(std::uint16_t block, const std::string& payload) {
    Bytes b{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ErrorBytes(std::uint16_t code, const std::string& text) {
    Bytes b{0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

void Client::sendRequest(int opcode, const std::string& name, const Options& options, const std::string& mode) {
    send(RequestBytes(opcode, name, mode, options));
}

int OpcodeOf(const Bytes& d) { return d.size() < 2 ? 0 : (d[0] << 8 | d[1]); }
int Field16(const Bytes& d) { return d.size() < 4 ? -1 : (d[2] << 8 | d[3]); }

namespace {

constexpr int kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6;

// Splits everything after the opcode at zero bytes, then pairs the fields up. Text with no closing
// zero is dropped, and so is a last name without a value.
Options ParseOack(const Bytes& d) {
    Options out;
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

/// The named option's value (name matched without case), or fallback when it
/// is absent or not a number from 1 to 65535.
std::uint16_t OptionValue(const Options& options, const std::string& name, std::uint16_t fallback) {
    for (const auto& [k, v] : options) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != name) continue;
        unsigned long n = 0;
        // Five digits at most keep n below 100000, so it cannot overflow; a longer value with
        // leading zeros falls back too.
        if (v.empty() || v.size() > 5) return fallback;
        for (char c : v) {
            if (c < '0' || c > '9') return fallback;
            n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n) : fallback;
    }
    return fallback;
}

// Starts past the opcode and the error code, and stops at the first zero or at the end of the
// datagram, so an unterminated message is still read within bounds.
std::string ErrorText(const Bytes& d) {
    std::string s;
    for (std::size_t i = 4; i < d.size() && d[i] != 0; ++i) s.push_back(static_cast<char>(d[i]));
    return s;
}

/// Whether d can be the server's first answer to request: an OACK, an ERROR,
/// DATA 1 to an RRQ or ACK 0 to a WRQ. Parallel test processes reuse each
/// other's ports: a server still resending to a port that was another
/// client's gets its DATA here, and must not be taken for our transfer.
bool FirstAnswerTo(int request, const Bytes& d) {
    const int op = OpcodeOf(d);
    if (op == kOack || op == kError) return true;
    if (request == kRrq) return op == kData && Field16(d) == 1;
    return op == kAck && d.size() == 4 && Field16(d) == 0;
}

}  // namespace

Client::Client(udp::endpoint server, ClientOptions defaults)
    : socket_(io_), server_(server), defaults_(std::move(defaults)) {
    // Binding to port 0 makes the kernel choose the port here, so local() has an answer before
    // anything is sent.
    socket_.open(server.protocol());
#if defined(_WIN32)
    socket_.bind(udp::endpoint(server.address(), 0));
#else
    // Writing to IPv4 loopback, the client speaks from this process's own
    // loopback address, so no other test process's late datagram reaches it.
    const bool loopbackV4 = server.address().is_v4() && server.address().to_v4().is_loopback();
    socket_.bind(udp::endpoint(loopbackV4 ? asio::ip::address(OwnLoopbackAddress()) : server.address(), 0));
#endif
}

void Client::sendTo(const Bytes& bytes, const udp::endpoint& to) {
    asio::error_code ignored;  // a failed send is one more loss
    socket_.send_to(asio::buffer(bytes), to, 0, ignored);
}

std::optional<Bytes> Client::receive(std::chrono::milliseconds timeout, udp::endpoint* from) {
    udp::endpoint sender;
    std::optional<std::size_t> got;
    // The handler writes to locals of this call by reference, so it must have run before receive
    // returns.
    socket_.async_receive_from(asio::buffer(rx_), sender, [&](const asio::error_code& ec, std::size_t n) {
        if (!ec) got = n;
    });
    // An io_context that ran out of work stays stopped; without restart the next run would return
    // at once.
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
        // After a timeout the receive is still pending. Cancelling it and running the context
        // again makes its handler finish while sender and got still exist. A datagram that
        // completed in that moment is kept, hence the second check.
        socket_.cancel();
        io_.restart();
        io_.run();
        if (!got) return std::nullopt;
    }
    if (from) *from = sender;
    return Bytes(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*got));
}

// expected is the next block wanted, and last is the packet a timeout repeats: the request at
// first, later the newest ACK stored there. With retries at 40 the client resends 40 times and
// gives up at the 41st silence in a row. DATA from the server clears that count; strays and
// foreign datagrams do not.
ClientResult Client::get(const std::string& name, const ClientOptions& o) {
    ClientResult r;
    Bytes last = RequestBytes(kRrq, name, o.mode, o.options);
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
        if (locked && from != r.tid) {
            ++r.foreign;  // a foreign TID never touches our transfer
            continue;
        }
        // The server answers from a port of its own choosing, so the sender is not compared with
        // server_; the first plausible answer fixes the TID.
        if (!locked) {
            if (!FirstAnswerTo(kRrq, *d)) continue;
            locked = true;
            r.tid = from;
        }
        const int op = OpcodeOf(*d);
        if (op == kError) {
            r.error = PeerError{Field16(*d), ErrorText(*d)};
            return r;
        }
        if (op == kOack) {
            // Before block 1 a repeated OACK means our ACK 0 was lost, so it is answered again.
            // Once data has come, the block size and window must not change.
            if (expected != 1) continue;
            r.gotOack = true;
            r.oack = ParseOack(*d);
            blk = OptionValue(r.oack, "blksize", 512);
            window = OptionValue(r.oack, "windowsize", 1);
            last = AckBytes(0);
            sendTo(last, r.tid);
            continue;
        }
        if (op != kData || d->size() < 4) continue;
        tries = 0;
        const std::uint16_t block = static_cast<std::uint16_t>(Field16(*d));
        const std::size_t len = d->size() - 4;
        // Block 65536 arrives as 0 and still matches, because expected itself never wraps.
        if (block == static_cast<std::uint16_t>(expected & 0xFFFF)) {
            r.data.append(d->begin() + 4, d->end());
            gapReported = false;
            // A block shorter than blksize ends the file, an empty one included: 1024 bytes at 512
            // come as two full blocks and an empty third.
            const bool end = len < blk;
            ++expected;
            // With a window of 4, ACKs go out after blocks 4 and 8, and after the final block
            // wherever it falls in the window.
            if (end || ++sinceAck >= window) {
                sinceAck = 0;
                last = AckBytes(static_cast<std::uint16_t>(expected - 1));
                sendTo(last, r.tid);
            }
            if (end) {
                r.ok = true;
                // Dally: a repeated last block means our last ACK was lost.
                while (o.dally.count() > 0) {
                    // Any datagram, whoever sent it, starts the full dally wait again.
                    udp::endpoint f;
                    auto again = receive(o.dally, &f);
                    if (!again) break;
                    if (f == r.tid && OpcodeOf(*again) == kData) sendTo(last, r.tid);
                }
                return r;
            }
        } else {
            // The 16-bit difference tells old from new across the rollover. With 5 expected, block
            // 4 gives 1 (old) and block 6 gives 65535 (ahead); with 65537 expected, block 65535
            // gives 2.
            const std::uint16_t behind = static_cast<std::uint16_t>((expected & 0xFFFF) - block);
            if (behind >= 1 && behind < 0x8000) {
                // A repeat of what we have: the server missed our ACK.
                if (window == 1 || behind == 1) sendTo(AckBytes(static_cast<std::uint16_t>(expected - 1)), r.tid);
            } else if (!gapReported) {
                // A block past a lost one: ask for a resend from the gap.
                gapReported = true;
                // The ACK below makes the server's next window start at expected, so the count
                // starts over. Later blocks past the same gap stay unanswered until expected
                // arrives; if this ACK is lost, the timeout repeats it.
                sinceAck = 0;
                last = AckBytes(static_cast<std::uint16_t>(expected - 1));
                sendTo(last, r.tid);
            }
        }
    }
}

// First the request is repeated until an answer comes, then blocks are sent from a sliding window:
// base is the oldest unacknowledged block, next the one to send next.
ClientResult Client::put(const std::string& name, const std::string& payload, const ClientOptions& o) {
    ClientResult r;
    const Bytes request = RequestBytes(kWrq, name, o.mode, o.options);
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
        if (!FirstAnswerTo(kWrq, *d)) continue;  // a stray (see FirstAnswerTo)
        r.tid = from;
        const int op = OpcodeOf(*d);
        if (op == kError) {
            r.error = PeerError{Field16(*d), ErrorText(*d)};
            return r;
        }
        if (op == kOack) {
            r.gotOack = true;
            r.oack = ParseOack(*d);
            blk = OptionValue(r.oack, "blksize", 512);
            window = OptionValue(r.oack, "windowsize", 1);
        }
        // A plain ACK 0 also ends the wait and leaves 512-byte blocks and a window of 1. An OACK
        // gets no ACK here; DATA 1 is the reply.
        break;
    }
    // The extra one is the short last block: 1000 bytes at 512 make 2 blocks, 1024 make 3 with the
    // last empty, and an empty payload makes 1.
    const std::uint64_t blocks = payload.size() / blk + 1;
    std::uint64_t base = 1, next = 1;
    tries = 0;
    const auto sendBlock = [&](std::uint64_t seq) {
        // For an empty last block off equals the payload's size, which substr accepts; it would
        // throw beyond that, so seq must not exceed blocks.
        const std::size_t off = static_cast<std::size_t>((seq - 1) * blk);
        sendTo(DataBytes(static_cast<std::uint16_t>(seq & 0xFFFF), payload.substr(off, blk)), r.tid);
    };
    // Each pass first tops up the window, so setting next back to base is all the code below does
    // to have blocks resent.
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
        if (from != r.tid) {
            ++r.foreign;
            continue;
        }
        const int op = OpcodeOf(*d);
        if (op == kError) {
            r.error = PeerError{Field16(*d), ErrorText(*d)};
            return r;
        }
        if (op == kOack && base == 1) {
            // A repeated OACK: our first DATA was lost.
            next = base;
            continue;
        }
        if (op != kAck || d->size() != 4) continue;
        const std::uint16_t prev = static_cast<std::uint16_t>((base - 1) & 0xFFFF);
        // Counts the blocks newly acknowledged, modulo 65536: after block 65534, an ACK of 1 gives
        // 3.
        const std::uint64_t advance = static_cast<std::uint16_t>(Field16(*d) - prev);
        // In lock-step a repeated ACK is ignored and the timeout does the resending; otherwise one
        // duplicated ACK would double every later block.
        if (advance == 0) {
            // A repeated ACK of what we had: in a window it asks for a resend.
            if (window > 1 && next > base) next = base;
            continue;
        }
        // Drops ACKs for blocks not yet sent, and late ones too: with base 5 and next 9, an ACK of
        // 2 gives 65534, far more than the 4 outstanding.
        if (advance > next - base) continue;
        tries = 0;
        base += advance;
        if (base > blocks) {
            r.ok = true;
            return r;
        }
        // With blocks 5 to 8 out, an ACK of 6 moves base to 7, and sending resumes at 7 rather
        // than 9.
        if (base < next) next = base;  // the server asks for a resend from here
    }
}

}  // namespace tests
