#pragma once
// A flood of the longest read requests a datagram holds, sent from another
// thread to a server on loopback: for the window's tests and its memory probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

/// A read request of 65,000 bytes for name: thousands of options whose names
/// and values are bytes that are no UTF-8 (each prints as a four-character
/// escape); nonce makes each request distinct, as from a crowd of machines.
inline std::string longRequest(const std::string& name, int nonce) {
    std::string r("\x00\x01", 2);
    r += name + '\0' + "octet" + '\0';
    for (int k = 0; r.size() < 65'000 - 48; ++k) {
        r += "x" + std::to_string(nonce) + "-" + std::to_string(k) + std::string(12, '\xFC') + '\0';
        r += std::string(20, '\xFE') + '\0';
    }
    return r;
}

/// Sends long requests to port from 64 loopback addresses (each address may
/// hold 64 transfers; these stay below) until stop, or count are sent. At
/// most kInFlight wait for their first answer, so that the server's own
/// flood guard (it drops what its event threads cannot take) lets most of
/// them through to the log.
class LongRequestFlood {
public:
    LongRequestFlood(std::uint16_t port, int count) : thread_([this, port, count] { run(port, count); }) {}
    ~LongRequestFlood() {
        stop = true;
        thread_.join();
    }
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};

private:
    static constexpr int kInFlight = 256;

    void run(std::uint16_t port, int count) {
        std::vector<pollfd> sockets;
        for (int i = 0; i < 64; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000101 + static_cast<std::uint32_t>(i));  // 127.0.1.1 and on
            // Where those addresses cannot be bound, the system's own source
            // address serves: the server then holds 64 of them as transfers
            // and queues the rest (its bound on one source's unheard
            // transfers), and logs every request all the same.
            if (fd >= 0) {
                (void)bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
                sockets.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int answered = 0;
        char answer[65536];
        for (int i = 0; i < count && !stop && !sockets.empty();) {
            if (sent - answered < kInFlight) {
                const std::string request = longRequest("pxelinux.0", i);
                sendto(sockets[static_cast<std::size_t>(i) % sockets.size()].fd, request.data(), request.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
                ++i;
                continue;
            }
            // Answers (DATA, OACK or ERROR) from the server; a stopped
            // server sends none, and the flood goes on after a while.
            if (poll(sockets.data(), sockets.size(), 100) == 0) answered = sent - kInFlight / 2;
            for (auto& s : sockets)
                while (recv(s.fd, answer, sizeof answer, 0) > 0) ++answered;
        }
        for (auto& s : sockets) close(s.fd);
        finished = true;
    }
    std::thread thread_;
};

