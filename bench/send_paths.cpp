// send_paths: how fast a sender can put a file's blocks on a UDP socket, one way
// against another, over loopback into a receiver with a 16 MiB buffer that ACKs
// every window (the TFTP windowed download without loss and without the engine).
//
//   send_paths FILE PATH BLKSIZE WINDOW ROUNDS [verify]
//
// PATH is how each DATA (4-byte header + BLKSIZE bytes of the file) is sent:
//   copy     pread into a ring, sendmmsg the window (two copies of each byte)
//   mmap     sendmmsg from a mapping of the file (one copy: page cache -> skb)
//   sendfile header with sendto(MSG_MORE), then sendfile the payload (no copy,
//            but a corked datagram loses the checksum offload: both ends checksum)
//   splice   the payload into a pipe, the header with MSG_MORE, the pipe into
//            the socket (as sendfile, with the length known before the header)
//   segment  as sendfile, the header sent with UDP_SEGMENT so the checksum stays
//            offloaded; the header then takes a page fragment of its own, so the
//            bytes before the first page boundary go with it (copied) to keep the
//            spliced rest within MAX_SKB_FRAGS; a datagram the kernel refuses
//            (EMSGSIZE: the header's fragment straddled a page) is sent by copy
//            and counted as a fallback
// The receiver checks every block's number and length, and with `verify` its
// bytes against the file. The file should be in the page cache (read it once).
// Prints the median MB/s over ROUNDS whole transfers, each round, and fallbacks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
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
#include <string>
#include <thread>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h; not in every libc's netinet/udp.h
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

constexpr size_t kPage = 4096;
constexpr size_t kMaxDatagram = 65536;

struct Run {
    int fd = -1;
    size_t size = 0;
    const unsigned char* map = nullptr;
    std::string path;
    size_t blk = 0;
    size_t window = 0;
    bool verify = false;
    size_t blocks() const { return size / blk + 1; }  // the last one short, maybe empty
    size_t lengthOf(size_t b) const { return std::min(blk, size - b * blk); }
};

int boundUdp(sockaddr_in& addr) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) die("socket");
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return s;
}

void putHeader(unsigned char* p, size_t block) {
    p[0] = 0;
    p[1] = 3;
    p[2] = static_cast<unsigned char>(block >> 8);
    p[3] = static_cast<unsigned char>(block);
}

// Receives every block in order, ACKs the last of each window and the final one.
void receive(const Run& run, int sock, const sockaddr_in& sender) {
    constexpr unsigned kBatch = 64;
    std::vector<unsigned char> buf(kBatch * kMaxDatagram);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    size_t got = 0;
    size_t sinceAck = 0;
    while (got < run.blocks()) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buf.data() + i * kMaxDatagram, kMaxDatagram};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(sock, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (n < 0) die("recvmmsg");
        for (int i = 0; i < n; ++i) {
            const unsigned char* p = buf.data() + static_cast<size_t>(i) * kMaxDatagram;
            const size_t len = msgs[static_cast<size_t>(i)].msg_len - 4;
            const size_t number = static_cast<size_t>(p[2] << 8 | p[3]);
            if (number != ((got + 1) & 0xffff) || len != run.lengthOf(got)) {
                std::fprintf(stderr, "block %zu: got number %zu, %zu bytes\n", got + 1, number, len);
                std::exit(3);
            }
            if (run.verify && std::memcmp(run.map + got * run.blk, p + 4, len) != 0) {
                std::fprintf(stderr, "block %zu: bytes differ from the file\n", got + 1);
                std::exit(3);
            }
            ++got;
            if (++sinceAck == run.window || got == run.blocks()) {
                unsigned char ack[4] = {0, 4, static_cast<unsigned char>(got >> 8), static_cast<unsigned char>(got)};
                ::sendto(sock, ack, 4, 0, reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
                sinceAck = 0;
            }
        }
    }
}

class Sender {
public:
    Sender(const Run& run, int sock, const sockaddr_in& peer)
        : run_(run), sock_(sock), peer_(peer), ring_(run.window * (run.blk + 4)), msgs_(run.window),
          iov_(2 * run.window) {
        if (run.path == "splice") {
            if (::pipe2(pipe_, 0) != 0) die("pipe2");
            if (::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20) < 0) die("F_SETPIPE_SZ");
        }
    }
    ~Sender() {
        if (pipe_[0] >= 0) {
            ::close(pipe_[0]);
            ::close(pipe_[1]);
        }
    }
    size_t fallbacks = 0;

    void sendWindow(size_t first, size_t count) {
        if (run_.path == "copy" || run_.path == "mmap") sendBatch(first, count);
        else
            for (size_t b = first; b < first + count; ++b) sendSpliced(b);
    }

private:
    void sendBatch(size_t first, size_t count) {
        const bool mapped = run_.path == "mmap";
        for (size_t i = 0; i < count; ++i) {
            const size_t b = first + i;
            unsigned char* p = ring_.data() + i * (run_.blk + 4);
            putHeader(p, b + 1);
            const size_t len = run_.lengthOf(b);
            msgs_[i] = {};
            if (mapped) {
                iov_[2 * i] = {p, 4};
                iov_[2 * i + 1] = {const_cast<unsigned char*>(run_.map + b * run_.blk), len};
                msgs_[i].msg_hdr.msg_iovlen = len ? 2 : 1;
            } else {
                if (::pread(run_.fd, p + 4, len, static_cast<off_t>(b * run_.blk)) != static_cast<ssize_t>(len))
                    die("pread");
                iov_[2 * i] = {p, len + 4};
                msgs_[i].msg_hdr.msg_iovlen = 1;
            }
            msgs_[i].msg_hdr.msg_iov = &iov_[2 * i];
            msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&peer_);
            msgs_[i].msg_hdr.msg_namelen = sizeof peer_;
        }
        for (size_t sent = 0; sent < count;) {
            int n = ::sendmmsg(sock_, msgs_.data() + sent, static_cast<unsigned>(count - sent), 0);
            if (n < 0) die("sendmmsg");
            sent += static_cast<size_t>(n);
        }
    }

    void sendSpliced(size_t b) {
        const size_t len = run_.lengthOf(b);
        off_t off = static_cast<off_t>(b * run_.blk);
        unsigned char head[4 + kPage];
        putHeader(head, b + 1);
        size_t copied = 0;  // payload bytes sent with the header
        if (run_.path == "segment") {
            copied = std::min(len, (kPage - static_cast<size_t>(off) % kPage) % kPage);
            if (copied && ::pread(run_.fd, head + 4, copied, off) != static_cast<ssize_t>(copied)) die("pread");
        }
        const size_t rest = len - copied;
        off_t restOff = off + static_cast<off_t>(copied);
        if (run_.path == "splice" && rest &&
            ::splice(run_.fd, &restOff, pipe_[1], nullptr, rest, 0) != static_cast<ssize_t>(rest))
            die("splice into the pipe");

        iovec hv{head, 4 + copied};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&peer_);
        m.msg_namelen = sizeof peer_;
        m.msg_iov = &hv;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        if (run_.path == "segment") {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segmentSize = static_cast<uint16_t>(len + 4);  // one segment: the datagram itself
            std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
        }
        if (::sendmsg(sock_, &m, rest ? MSG_MORE : 0) != static_cast<ssize_t>(4 + copied)) die("sendmsg header");
        if (!rest) return;
        const ssize_t n = run_.path == "splice" ? ::splice(pipe_[0], nullptr, sock_, nullptr, rest, 0)
                                                : ::sendfile(sock_, run_.fd, &restOff, rest);
        if (n == static_cast<ssize_t>(rest)) return;
        if (n >= 0 || errno != EMSGSIZE) {
            std::fprintf(stderr, "block %zu: %zd of %zu bytes spliced: %s\n", b + 1, n, rest, std::strerror(errno));
            std::exit(1);
        }
        // The kernel dropped the corked datagram whole: send this block by copy.
        ++fallbacks;
        std::vector<unsigned char> whole(len + 4);
        putHeader(whole.data(), b + 1);
        if (::pread(run_.fd, whole.data() + 4, len, off) != static_cast<ssize_t>(len)) die("pread");
        if (::sendto(sock_, whole.data(), whole.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) !=
            static_cast<ssize_t>(whole.size()))
            die("sendto");
    }

    const Run& run_;
    int sock_;
    sockaddr_in peer_;
    std::vector<unsigned char> ring_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iov_;
    int pipe_[2] = {-1, -1};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: send_paths FILE copy|mmap|sendfile|splice|segment BLKSIZE WINDOW ROUNDS [verify]\n");
        return 2;
    }
    Run run;
    run.path = argv[2];
    run.blk = std::strtoul(argv[3], nullptr, 10);
    run.window = std::strtoul(argv[4], nullptr, 10);
    const int rounds = std::atoi(argv[5]);
    run.verify = argc > 6 && std::string(argv[6]) == "verify";
    if (run.blk < 8 || run.blk > 65464 || run.window < 1 || rounds < 1) die("arguments");
    run.fd = ::open(argv[1], O_RDONLY);
    if (run.fd < 0) die("open");
    struct stat st {};
    ::fstat(run.fd, &st);
    run.size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, std::max<size_t>(run.size, 1), PROT_READ, MAP_SHARED, run.fd, 0);
    if (map == MAP_FAILED) die("mmap");
    run.map = static_cast<const unsigned char*>(map);

    sockaddr_in receiverAddr{}, senderAddr{};
    int receiverSock = boundUdp(receiverAddr);
    int senderSock = boundUdp(senderAddr);
    int big = 16 << 20;
    if (::setsockopt(receiverSock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) die("SO_RCVBUFFORCE");

    std::vector<double> mbps;
    size_t fallbacks = 0;
    for (int r = 0; r < rounds; ++r) {
        std::thread rx([&] { receive(run, receiverSock, senderAddr); });
        Sender sender(run, senderSock, receiverAddr);
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t next = 0; next < run.blocks();) {
            const size_t count = std::min(run.window, run.blocks() - next);
            sender.sendWindow(next, count);
            next += count;
            unsigned char ack[4];
            while (!(::recv(senderSock, ack, 4, 0) == 4 &&
                     static_cast<size_t>(ack[2] << 8 | ack[3]) == (next & 0xffff))) {}
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rx.join();
        fallbacks += sender.fallbacks;
        mbps.push_back(static_cast<double>(run.size) / seconds / 1e6);
    }
    std::vector<double> sorted = mbps;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-8s blksize %5zu window %2zu: median %5.0f MB/s (", run.path.c_str(), run.blk, run.window,
                sorted[sorted.size() / 2]);
    for (double m : mbps) std::printf(" %.0f", m);
    std::printf(" ) fallbacks %zu\n", fallbacks);
}
