// A lossy UDP relay for the loss benchmark: one TFTP client at a time talks
// to a server through it, and each datagram is dropped with a seeded chance
// in either direction. It counts what each side sent, so servers can be
// compared by datagrams as well as by time.
//
//   lossy_relay --listen PORT --server PORT [--drop P] [--seed N]
//
// SIGUSR1 prints the counts since the last print ("server_sent=… client_sent=…
// dropped_to_client=… dropped_to_server=…") on stdout and starts them over;
// SIGTERM ends it. Requests (RRQ/WRQ) always pass, so every run starts alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

volatile std::sig_atomic_t gReport = 0;
volatile std::sig_atomic_t gStop = 0;

int Bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) { std::perror("socket"); std::exit(1); }
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) { std::perror("bind"); std::exit(1); }
    return fd;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b) { return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr; }

}  // namespace

int main(int argc, char** argv) {
    int listen = 0, serverPort = 0;
    double drop = 0;
    std::uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--listen") listen = std::atoi(argv[i + 1]);
        else if (a == "--server") serverPort = std::atoi(argv[i + 1]);
        else if (a == "--drop") drop = std::atof(argv[i + 1]);
        else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else { std::fprintf(stderr, "unknown option %s\n", argv[i]); return 2; }
    }
    if (listen == 0 || serverPort == 0) {
        std::fprintf(stderr, "usage: lossy_relay --listen PORT --server PORT [--drop P] [--seed N]\n");
        return 2;
    }
    std::signal(SIGUSR1, [](int) { gReport = 1; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    const int front = Bound(static_cast<std::uint16_t>(listen));
    const int back = Bound(0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in client{}, tid{};
    bool haveClient = false, haveTid = false;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> chance(0, 1);
    unsigned long serverSent = 0, clientSent = 0, droppedToClient = 0, droppedToServer = 0;
    static std::uint8_t buf[70000];
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    while (!gStop) {
        if (gReport) {
            gReport = 0;
            std::printf("server_sent=%lu client_sent=%lu dropped_to_client=%lu dropped_to_server=%lu\n", serverSent,
                        clientSent, droppedToClient, droppedToServer);
            std::fflush(stdout);
            serverSent = clientSent = droppedToClient = droppedToServer = 0;
        }
        if (::poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(front, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 2) {
                client = from;
                haveClient = true;
                ++clientSent;
                const bool request = buf[0] == 0 && (buf[1] == 1 || buf[1] == 2);
                if (request) haveTid = false;
                if (!request && chance(rng) < drop) ++droppedToServer;
                else if (request || haveTid)
                    ::sendto(back, buf, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(request ? &server : &tid), sizeof server);
            }
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(back, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && haveClient) {
                if (!Same(from, server)) {
                    tid = from;
                    haveTid = true;
                }
                ++serverSent;
                if (chance(rng) < drop) ++droppedToClient;
                else ::sendto(front, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }
    ::close(front);
    ::close(back);
    return 0;
}
