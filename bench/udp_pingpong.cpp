// udp_pingpong: the loopback round trip of a small datagram, the physical
// floor under any lock-step TFTP transfer (one DATA out, one ACK back per
// block). An echo thread and a client thread, each blocking in recv on its
// own socket, as two processes would.
//
//   udp_pingpong [--count N] [--warmup N] [--size BYTES]
//
// Prints one line of key=value pairs: the median and p99 round trip in
// microseconds and the lock-step ceiling (block size / median round trip) in
// MB/s (10^6 bytes) for the block sizes the benchmark uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int boundSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    return fd;
}

sockaddr_in localAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    long count = 100000, warmup = 2000;
    std::size_t size = 4;  // an ACK's size
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) { std::fprintf(stderr, "%s needs a value\n", a.c_str()); std::exit(2); }
            return argv[++i];
        };
        if (a == "--count") count = std::atol(next());
        else if (a == "--warmup") warmup = std::atol(next());
        else if (a == "--size") size = static_cast<std::size_t>(std::atol(next()));
        else { std::fprintf(stderr, "usage: udp_pingpong [--count N] [--warmup N] [--size BYTES]\n"); return 2; }
    }
    if (count < 1 || size < 1 || size > 65507) { std::fprintf(stderr, "bad arguments\n"); return 2; }

    try {
        int echo = boundSocket();
        int client = boundSocket();
        sockaddr_in echoAddr = localAddress(echo);
        std::atomic<bool> stop{false};

        std::thread echoer([&] {
            std::vector<char> buf(65536);
            while (!stop.load(std::memory_order_relaxed)) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(echo, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                ::sendto(echo, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });

        std::vector<char> out(size, 'x'), in(65536);
        std::vector<double> rtt;
        rtt.reserve(static_cast<std::size_t>(count));
        for (long i = 0; i < warmup + count; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (::sendto(client, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr) < 0)
                throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
            if (::recv(client, in.data(), in.size(), 0) < 0)
                throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
            auto t1 = std::chrono::steady_clock::now();
            if (i >= warmup) rtt.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        stop = true;
        // Wake the echo thread out of its blocking recv with one last datagram.
        ::sendto(client, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr);
        echoer.join();
        ::close(echo);
        ::close(client);

        std::sort(rtt.begin(), rtt.end());
        auto pct = [&](double p) { return rtt[std::min(rtt.size() - 1, static_cast<std::size_t>(p * static_cast<double>(rtt.size())))]; };
        double median = pct(0.5), p99 = pct(0.99);
        std::printf("size=%zu count=%ld rtt_median_us=%.2f rtt_p99_us=%.2f", size, count, median, p99);
        for (int blk : {512, 1468, 65464}) std::printf(" ceiling_%d_MBps=%.2f", blk, blk / median);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udp_pingpong: %s\n", e.what());
        return 1;
    }
    return 0;
}
