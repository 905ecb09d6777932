// fast_client: a TFTP client built to be faster than the servers it measures,
// so that a benchmark figure is the server's and not the client's.
//
//   fast_client get   --port P --file NAME --verify SRC [options]
//   fast_client put   --port P --file NAME --source SRC [options]
//   fast_client multi --port P --file NAME --verify SRC -n COUNT [options]
//
// get (single transfers) also prints turn_first_us (the request to its first
// answer) and turn_p50_us/p99/p999/max: each send to the next datagram, i.e.
// the server's turnaround plus the loopback round trip.
// options: --host IPv4 (127.0.0.1)  --blksize N  --windowsize N  --tsize
//          --timeout-ms N (1000)  --retries N (8)  --deadline-s N (300)
//          --rcvbuf BYTES (16 MiB for get/put, 256 KiB for multi)
//          --threads N (multi: 8 event loops, the transfers shared out)
//          --spin-us N (get/put: poll this long before sleeping in recv, 2000; 0: never)
//
// Downloads are compared block by block with the source file (mapped into
// memory) as they arrive, so a figure is only reported for byte-exact data.
// Windowed receive follows RFC 7440: the last block of each window is ACKed,
// a gap is answered at once, once, with an ACK of the last block received
// in order, the block last acknowledged is acknowledged again whenever it
// comes again, and a timeout re-sends the last ACK. In multi mode epoll loops drive the
// transfers; get and put run one transfer on a blocking socket.
//
// Prints one line of key=value pairs; exit status 0 only when every transfer
// completed and matched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum Op : std::uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

struct Config {
    std::string mode, host = "127.0.0.1", file, path;
    int port = 0, blksize = 0, windowsize = 0, count = 1, timeoutMs = 1000, retries = 8, deadlineS = 300, threads = 8;
    int spinUs = 2000;
    bool tsize = false;
    long rcvbuf = -1;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: fast_client get|put|multi --port P --file NAME (--verify SRC | --source SRC)\n"
                 "       [-n COUNT] [--host IP] [--blksize N] [--windowsize N] [--tsize]\n"
                 "       [--timeout-ms N] [--retries N] [--deadline-s N] [--rcvbuf BYTES] [--threads N] [--spin-us N]\n");
    std::exit(2);
}

/// The source file, read-only and mapped once for every transfer.
struct Source {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    explicit Source(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        struct stat st {};
        ::fstat(fd, &st);
        size = static_cast<std::uint64_t>(st.st_size);
        if (size > 0) {
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) throw std::runtime_error("mmap " + path + ": " + std::strerror(errno));
            ::madvise(p, size, MADV_SEQUENTIAL);
            data = static_cast<const std::uint8_t*>(p);
        }
        ::close(fd);
    }
};

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void putStr(std::vector<std::uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

/// One transfer: its own socket (its TID), its own state.
struct Transfer {
    int fd = -1;
    bool upload = false;
    sockaddr_in server{};     // where requests go
    sockaddr_in peer{};       // the server's TID, once known
    bool peerKnown = false;
    bool negotiated = false;  // first reply seen (OACK, DATA or ACK)
    int blksize = 512, window = 1;
    std::uint64_t next = 1;       // download: next block expected; upload: first unacknowledged block
    std::uint64_t lastBlock = 0;  // upload: number of the final block
    std::uint64_t sentUpTo = 0;   // upload: highest block sent
    std::uint64_t bytes = 0;
    int sinceAck = 0;
    bool gapAnswered = false;
    std::vector<std::uint8_t> last;  // last packet sent, for retransmission
    Clock::time_point lastHeard{}, started{}, finished{};
    int retries = 0;
    bool done = false, ok = false;
    std::string why;
    long retransmits = 0, timeouts = 0, gaps = 0, foreign = 0;
};

class Client {
public:
    Client(const Config& cfg, const Source& src) : cfg_(cfg), src_(src) {
        ep_ = ::epoll_create1(0);
        if (ep_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
        // Windowed transfers keep up to windowsize blocks in flight; with a
        // default receive buffer they would be dropped on arrival.
        long want = cfg.rcvbuf >= 0 ? cfg.rcvbuf : (cfg.count > 1 ? 256L << 10 : 16L << 20);
        rcvbuf_ = static_cast<int>(want);
        buf_.resize(65536 + 4);
    }

    void start(std::size_t n) {
        ts_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            Transfer& t = ts_[i];
            t.upload = cfg_.mode == "put";
            t.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (t.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
            if (rcvbuf_ > 0 && ::setsockopt(t.fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf_, sizeof rcvbuf_) != 0)
                ::setsockopt(t.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
            if (t.upload) {
                int sb = 16 << 20;
                if (::setsockopt(t.fd, SOL_SOCKET, SO_SNDBUFFORCE, &sb, sizeof sb) != 0)
                    ::setsockopt(t.fd, SOL_SOCKET, SO_SNDBUF, &sb, sizeof sb);
            }
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::bind(t.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
            t.server.sin_family = AF_INET;
            t.server.sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
            if (::inet_pton(AF_INET, cfg_.host.c_str(), &t.server.sin_addr) != 1)
                throw std::runtime_error("bad host " + cfg_.host);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, t.fd, &ev);

            std::vector<std::uint8_t>& r = t.last;
            put16(r, t.upload ? WRQ : RRQ);
            putStr(r, cfg_.file);
            putStr(r, "octet");
            if (cfg_.blksize) { putStr(r, "blksize"); putStr(r, std::to_string(cfg_.blksize)); }
            if (cfg_.windowsize) { putStr(r, "windowsize"); putStr(r, std::to_string(cfg_.windowsize)); }
            if (cfg_.tsize) { putStr(r, "tsize"); putStr(r, std::to_string(t.upload ? src_.size : 0)); }
            if (t.upload) t.lastBlock = src_.size / 512 + 1;
            t.started = t.lastHeard = Clock::now();
            sendTo(t, t.server, t.last);
        }
        active_ = n;
    }

    void run() {
        auto deadline = Clock::now() + std::chrono::seconds(cfg_.deadlineS);
        std::vector<epoll_event> evs(256);
        auto nextScan = Clock::now();
        while (active_ > 0) {
            int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 10);
            if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
            for (int k = 0; k < n; ++k) drain(ts_[evs[static_cast<std::size_t>(k)].data.u64]);
            auto now = Clock::now();
            if (now >= nextScan) {
                nextScan = now + std::chrono::milliseconds(10);
                for (Transfer& t : ts_) {
                    if (t.done) continue;
                    if (now > deadline) { fail(t, "deadline passed"); continue; }
                    if (now - t.lastHeard >= std::chrono::milliseconds(cfg_.timeoutMs)) onTimeout(t, now);
                }
            }
        }
    }

    /// One transfer: a polled receive (then a blocking one with a short
    /// timeout) instead of epoll, one system call per datagram, so the
    /// client's own wake-up is not part of what is measured.
    void runSingle() {
        Transfer& t = ts_.at(0);
        ::fcntl(t.fd, F_SETFL, ::fcntl(t.fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{0, 10000};
        ::setsockopt(t.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto deadline = Clock::now() + std::chrono::seconds(cfg_.deadlineS);
        while (active_ > 0) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Poll first: a server that answers within the spin never waits
            // for this client to be woken from its sleep in recv.
            ssize_t n = -1;
            errno = EAGAIN;
            if (cfg_.spinUs > 0) {
                const auto until = Clock::now() + std::chrono::microseconds(cfg_.spinUs);
                do {
                    len = sizeof from;
                    n = ::recvfrom(t.fd, buf_.data(), buf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                } while (n < 0 && errno == EAGAIN && Clock::now() < until);
            }
            if (n < 0 && errno == EAGAIN) {
                len = sizeof from;
                n = ::recvfrom(t.fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            }
            if (n >= 0) {
                if (lastSend_ != Clock::time_point{})
                    turns_.push_back(static_cast<float>(std::chrono::duration<double, std::micro>(Clock::now() - lastSend_).count()));
                onDatagram(t, from, static_cast<std::size_t>(n));
                if (t.done) break;
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
                fail(t, std::string("recvfrom: ") + std::strerror(errno));
                break;
            }
            auto now = Clock::now();
            if (now > deadline) fail(t, "deadline passed");
            else if (now - t.lastHeard >= std::chrono::milliseconds(cfg_.timeoutMs)) onTimeout(t, now);
        }
    }

    const std::vector<Transfer>& transfers() const { return ts_; }
    /// Single transfers: microseconds from each send to the next datagram
    /// received (the server's turnaround plus the loopback round trip).
    std::vector<float>& turnarounds() { return turns_; }

private:
    void sendTo(Transfer& t, const sockaddr_in& to, const std::vector<std::uint8_t>& pkt) {
        sendRaw(t, to, pkt.data(), pkt.size());
    }
    void sendRaw(Transfer& t, const sockaddr_in& to, const void* p, std::size_t n) {
        for (;;) {
            ssize_t r = ::sendto(t.fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (r >= 0) {
                lastSend_ = Clock::now();
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == ENOBUFS) {
                // A full send buffer on loopback drains in microseconds.
                pollfd pf{t.fd, POLLOUT, 0};
                ::poll(&pf, 1, 10);
                continue;
            }
            // ECONNREFUSED from an earlier ICMP: the peer went away; the
            // timeout path decides.
            return;
        }
    }
    void sendAck(Transfer& t, std::uint16_t block) {
        t.last.clear();
        put16(t.last, ACK);
        put16(t.last, block);
        sendTo(t, t.peer, t.last);
    }
    void sendError(Transfer& t, const sockaddr_in& to, std::uint16_t code, const char* msg) {
        std::vector<std::uint8_t> e;
        put16(e, ERROR);
        put16(e, code);
        putStr(e, msg);
        sendTo(t, to, e);
    }
    void finish(Transfer& t, bool ok, std::string why = {}) {
        if (t.done) return;
        t.done = true;
        t.ok = ok;
        t.why = std::move(why);
        t.finished = Clock::now();
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
        t.fd = -1;
        --active_;
    }
    void fail(Transfer& t, std::string why) {
        if (!t.done && t.peerKnown && t.fd >= 0) sendError(t, t.peer, 0, why.c_str());
        finish(t, false, std::move(why));
    }

    void drain(Transfer& t) {
        while (!t.done) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(t.fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return;
                if (errno == ECONNREFUSED) continue;  // ICMP for an earlier datagram
                fail(t, std::string("recvfrom: ") + std::strerror(errno));
                return;
            }
            onDatagram(t, from, static_cast<std::size_t>(n));
        }
    }

    void onDatagram(Transfer& t, const sockaddr_in& from, std::size_t n) {
        if (from.sin_addr.s_addr != t.server.sin_addr.s_addr) return;
        if (!t.peerKnown) {
            t.peer = from;
            t.peerKnown = true;
        } else if (from.sin_port != t.peer.sin_port) {
            // RFC 1350: a datagram from another TID gets an ERROR and leaves
            // this transfer alone.
            ++t.foreign;
            sendError(t, from, 5, "Unknown transfer ID");
            return;
        }
        onPacket(t, buf_.data(), n);
    }

    bool parseOack(Transfer& t, const std::uint8_t* p, std::size_t n) {
        std::vector<std::string> f;
        std::size_t i = 2;
        while (i < n) {
            const void* z = std::memchr(p + i, 0, n - i);
            if (!z) { fail(t, "OACK without terminating NUL"); return false; }
            std::size_t e = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - p);
            f.emplace_back(reinterpret_cast<const char*>(p + i), e - i);
            i = e + 1;
        }
        if (f.size() % 2) { fail(t, "OACK with odd field count"); return false; }
        for (std::size_t k = 0; k < f.size(); k += 2) {
            std::string name = f[k];
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            long v = std::atol(f[k + 1].c_str());
            if (name == "blksize") {
                if (v < 8 || v > 65464 || (cfg_.blksize && v > cfg_.blksize)) { fail(t, "OACK blksize out of range: " + f[k + 1]); return false; }
                t.blksize = static_cast<int>(v);
            } else if (name == "windowsize") {
                if (v < 1 || v > 65535 || (cfg_.windowsize && v > cfg_.windowsize)) { fail(t, "OACK windowsize out of range: " + f[k + 1]); return false; }
                t.window = static_cast<int>(v);
            } else if (name == "tsize") {
                if (!t.upload && static_cast<std::uint64_t>(v) != src_.size) { fail(t, "OACK tsize " + f[k + 1] + " differs from the file size"); return false; }
            }
        }
        return true;
    }

    void onPacket(Transfer& t, const std::uint8_t* p, std::size_t n) {
        if (n < 4) { fail(t, "short packet"); return; }
        std::uint16_t op = get16(p);
        t.lastHeard = Clock::now();
        t.retries = 0;
        if (op == ERROR) {
            std::string msg(reinterpret_cast<const char*>(p + 4), strnlen(reinterpret_cast<const char*>(p + 4), n - 4));
            finish(t, false, "ERROR " + std::to_string(get16(p + 2)) + ": " + msg);
            return;
        }
        if (op == OACK) {
            if (t.negotiated) return;  // a repeated OACK: our ACK 0 / first DATA is on its way
            t.negotiated = true;
            if (!parseOack(t, p, n)) return;
            if (t.upload) {
                t.lastBlock = src_.size / static_cast<std::uint64_t>(t.blksize) + 1;
                sendWindow(t);
            } else {
                sendAck(t, 0);
            }
            return;
        }
        if (t.upload) onAck(t, op, p);
        else onData(t, op, p, n);
    }

    void onData(Transfer& t, std::uint16_t op, const std::uint8_t* p, std::size_t n) {
        if (op != DATA) { fail(t, "unexpected opcode " + std::to_string(op)); return; }
        if (!t.negotiated) t.negotiated = true;  // server ignored our options: 512, lock-step
        std::uint16_t blk = get16(p + 2);
        std::uint16_t want = static_cast<std::uint16_t>(t.next & 0xFFFF);
        if (blk != want) {
            const auto inOrder = static_cast<std::uint16_t>((t.next - 1) & 0xFFFF);
            if (blk == inOrder && t.last.size() == 4 && get16(t.last.data() + 2) == inOrder) {
                // The block our last ACK acknowledged, again: that ACK was
                // lost and the sender resent its window (it may send no
                // more than the window). Said again each time, so the
                // sender need not wait for our timeout.
                sendAck(t, inOrder);
                return;
            }
            if (!t.gapAnswered) {
                // A block went missing: tell the sender where to resume
                // instead of waiting for its timeout (RFC 7440 section 4).
                ++t.gaps;
                t.gapAnswered = true;
                t.sinceAck = 0;
                sendAck(t, static_cast<std::uint16_t>((t.next - 1) & 0xFFFF));
            }
            return;  // further duplicates and blocks past a gap are dropped
        }
        std::size_t len = n - 4;
        if (len > static_cast<std::size_t>(t.blksize)) { fail(t, "DATA longer than blksize"); return; }
        std::uint64_t off = (t.next - 1) * static_cast<std::uint64_t>(t.blksize);
        if (off + len > src_.size || std::memcmp(src_.data + off, p + 4, len) != 0) {
            fail(t, "data differs from the source at block " + std::to_string(t.next));
            return;
        }
        t.bytes += len;
        ++t.next;
        t.gapAnswered = false;
        if (len < static_cast<std::size_t>(t.blksize)) {
            sendAck(t, blk);
            if (t.bytes != src_.size) finish(t, false, "short file: " + std::to_string(t.bytes) + " bytes");
            else finish(t, true);
            return;
        }
        if (++t.sinceAck >= t.window) {
            t.sinceAck = 0;
            sendAck(t, blk);
        }
    }

    void sendBlock(Transfer& t, std::uint64_t b) {
        std::uint64_t off = (b - 1) * static_cast<std::uint64_t>(t.blksize);
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(t.blksize), src_.size - std::min(off, src_.size)));
        out_.resize(4 + len);
        out_[0] = 0;
        out_[1] = DATA;
        out_[2] = static_cast<std::uint8_t>((b >> 8) & 0xFF);
        out_[3] = static_cast<std::uint8_t>(b & 0xFF);
        if (len) std::memcpy(out_.data() + 4, src_.data + off, len);
        sendRaw(t, t.peer, out_.data(), out_.size());
    }
    void sendWindow(Transfer& t) {
        std::uint64_t end = std::min(t.lastBlock, t.next + static_cast<std::uint64_t>(t.window) - 1);
        for (std::uint64_t b = t.next; b <= end; ++b) sendBlock(t, b);
        t.sentUpTo = end;
    }
    void onAck(Transfer& t, std::uint16_t op, const std::uint8_t* p) {
        if (op != ACK) { fail(t, "unexpected opcode " + std::to_string(op)); return; }
        std::uint16_t blk = get16(p + 2);
        if (!t.negotiated) {
            if (blk != 0) { fail(t, "first ACK is not block 0"); return; }
            t.negotiated = true;  // no OACK: 512, lock-step
            t.lastBlock = src_.size / 512 + 1;
            sendWindow(t);
            return;
        }
        // Map the 16-bit number onto the blocks in flight.
        std::uint16_t base = static_cast<std::uint16_t>((t.next - 1) & 0xFFFF);
        std::uint16_t adv = static_cast<std::uint16_t>(blk - base);
        if (adv == 0 || adv > t.sentUpTo - (t.next - 1)) return;  // duplicate or stale
        std::uint64_t acked = t.next - 1 + adv;
        t.bytes = std::min(src_.size, acked * static_cast<std::uint64_t>(t.blksize));
        if (acked == t.lastBlock) { finish(t, true); return; }
        t.next = acked + 1;
        sendWindow(t);
    }

    void onTimeout(Transfer& t, Clock::time_point now) {
        ++t.timeouts;
        if (++t.retries > cfg_.retries) { fail(t, "timed out"); return; }
        t.lastHeard = now;
        ++t.retransmits;
        if (t.upload && t.negotiated) sendWindow(t);
        else if (!t.peerKnown) sendTo(t, t.server, t.last);
        else sendTo(t, t.peer, t.last);
        t.sinceAck = 0;
    }

    const Config& cfg_;
    const Source& src_;
    int ep_ = -1;
    int rcvbuf_ = 0;
    std::vector<Transfer> ts_;
    std::size_t active_ = 0;
    std::vector<std::uint8_t> buf_, out_;
    Clock::time_point lastSend_{};
    std::vector<float> turns_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    Config cfg;
    cfg.mode = argv[1];
    if (cfg.mode != "get" && cfg.mode != "put" && cfg.mode != "multi") usage();
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--port") cfg.port = std::atoi(next().c_str());
        else if (a == "--host") cfg.host = next();
        else if (a == "--file") cfg.file = next();
        else if (a == "--verify" || a == "--source") cfg.path = next();
        else if (a == "-n") cfg.count = std::atoi(next().c_str());
        else if (a == "--blksize") cfg.blksize = std::atoi(next().c_str());
        else if (a == "--windowsize") cfg.windowsize = std::atoi(next().c_str());
        else if (a == "--tsize") cfg.tsize = true;
        else if (a == "--timeout-ms") cfg.timeoutMs = std::atoi(next().c_str());
        else if (a == "--retries") cfg.retries = std::atoi(next().c_str());
        else if (a == "--deadline-s") cfg.deadlineS = std::atoi(next().c_str());
        else if (a == "--rcvbuf") cfg.rcvbuf = std::atol(next().c_str());
        else if (a == "--threads") cfg.threads = std::atoi(next().c_str());
        else if (a == "--spin-us") cfg.spinUs = std::atoi(next().c_str());
        else usage();
    }
    if (cfg.port <= 0 || cfg.file.empty() || cfg.path.empty() || cfg.count < 1) usage();
    if (cfg.mode != "multi") cfg.count = 1, cfg.threads = 1;

    try {
        Source src(cfg.path);
        // One epoll loop per thread, each with its share of the transfers: a
        // single thread spends ~10 µs of system time per block, which caps
        // 1,000 lock-step downloads near 100 MB/s whatever the server does.
        int threads = std::max(1, std::min(cfg.threads, cfg.count));
        std::vector<std::unique_ptr<Client>> clients;
        for (int k = 0; k < threads; ++k) clients.push_back(std::make_unique<Client>(cfg, src));
        std::vector<std::string> errors(static_cast<std::size_t>(threads));
        auto t0 = Clock::now();
        {
            std::vector<std::thread> pool;
            for (int k = 0; k < threads; ++k)
                pool.emplace_back([&, k] {
                    try {
                        std::size_t n = static_cast<std::size_t>(cfg.count / threads + (k < cfg.count % threads ? 1 : 0));
                        clients[static_cast<std::size_t>(k)]->start(n);
                        if (cfg.mode == "multi") clients[static_cast<std::size_t>(k)]->run();
                        else clients[static_cast<std::size_t>(k)]->runSingle();
                    } catch (const std::exception& e) {
                        errors[static_cast<std::size_t>(k)] = e.what();
                    }
                });
            for (auto& t : pool) t.join();
        }
        auto t1 = Clock::now();
        for (const std::string& e : errors)
            if (!e.empty()) throw std::runtime_error(e);
        std::vector<Transfer> all;
        for (auto& c : clients) all.insert(all.end(), c->transfers().begin(), c->transfers().end());

        long ok = 0, failed = 0, retransmits = 0, timeouts = 0, gaps = 0, foreign = 0;
        std::uint64_t bytes = 0;
        std::map<std::string, int> reasons;
        double slowest = 0;
        for (const Transfer& t : all) {
            if (t.ok) ++ok;
            else { ++failed; ++reasons[t.why]; }
            bytes += t.bytes;
            retransmits += t.retransmits;
            timeouts += t.timeouts;
            gaps += t.gaps;
            foreign += t.foreign;
            slowest = std::max(slowest, std::chrono::duration<double>(t.finished - t.started).count());
        }
        double wall = std::chrono::duration<double>(t1 - t0).count();
        const Transfer& first = all.front();
        std::printf("mode=%s ok=%ld failed=%ld bytes=%llu secs=%.6f MBps=%.2f blksize=%d windowsize=%d "
                    "retransmits=%ld timeouts=%ld gaps=%ld foreign=%ld slowest=%.3f",
                    cfg.mode.c_str(), ok, failed, static_cast<unsigned long long>(bytes), wall,
                    static_cast<double>(bytes) / wall / 1e6, first.blksize, first.window, retransmits, timeouts,
                    gaps, foreign, slowest);
        if (cfg.mode != "multi" && !clients.front()->turnarounds().empty()) {
            auto& v = clients.front()->turnarounds();
            const float firstTurn = v.front();  // the request to its first answer (OACK or DATA 1)
            std::sort(v.begin(), v.end());
            const auto q = [&](double f) { return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))]; };
            std::printf(" turn_first_us=%.1f turn_p50_us=%.1f turn_p99_us=%.1f turn_p999_us=%.1f turn_max_us=%.1f", firstTurn, q(0.5),
                        q(0.99), q(0.999), v.back());
        }
        std::printf("\n");
        for (const auto& [why, n] : reasons) std::fprintf(stderr, "fast_client: %d x %s\n", n, why.c_str());
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fast_client: %s\n", e.what());
        return 1;
    }
}
