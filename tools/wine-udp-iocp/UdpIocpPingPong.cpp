// Lock-step UDP ping-pong over loopback on plain Winsock and I/O completion
// ports, with no Asio and no TFTP engine: the shape of the engine's load test
// (tests/tftp/LoadTest.cpp) reduced to the calls wine has to emulate.
//
// N "server" sockets share one completion port served by W threads, as the
// engine's transfer sockets do; N "client" sockets share another served by
// one thread, as the test's swarm does. Each client sends ACK k, its server
// answers with DATA k+1 of 516 bytes, until B blocks have gone both ways.
// Each socket always has one overlapped WSARecvFrom outstanding. A client
// repeats its last ACK after a second without an answer; a server repeats
// its last DATA when it hears the same ACK again.
//
// At the end it prints the rate of round trips, how many pairs finished and,
// for each pair that did not, how many datagrams its server socket was sent
// and received and how many bytes are queued on it while its receive is still
// pending: bytes waiting under a pending overlapped receive are a completion
// that never came.
//
//   udp_iocp_pingpong.exe [pairs=1000] [blocks=21] [server-threads=8] [seconds=60]
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDataSize = 516;

struct Endpoint;

/// One outstanding overlapped receive (the OVERLAPPED is its first member).
struct Receive {
    OVERLAPPED overlapped{};
    Endpoint* owner = nullptr;
    char buffer[1024];
    sockaddr_in from{};
    int fromLength = sizeof(sockaddr_in);
    WSABUF wsa{sizeof buffer, buffer};
    DWORD flags = 0;
    std::atomic<bool> pending{false};
};

struct Endpoint {
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in peer{};
    Receive receive;
    bool server = false;
    std::atomic<int> block{0};  ///< server: last DATA sent; client: last DATA heard
    std::atomic<bool> done{false};
    std::atomic<long> sent{0}, received{0};
    std::atomic<Clock::rep> lastHeard{Clock::now().time_since_epoch().count()};
};

std::atomic<long> unexpectedCompletions{0}, receiveErrors{0}, roundTrips{0}, finished{0};
int blocks = 21;

void Fail(const char* what) {
    std::fprintf(stderr, "%s failed: %d\n", what, WSAGetLastError());
    std::exit(2);
}

void PostReceive(Endpoint& e) {
    Receive& r = e.receive;
    std::memset(&r.overlapped, 0, sizeof r.overlapped);
    r.fromLength = sizeof r.from;
    r.flags = 0;
    r.pending = true;
    if (WSARecvFrom(e.socket, &r.wsa, 1, nullptr, &r.flags, reinterpret_cast<sockaddr*>(&r.from), &r.fromLength,
                    &r.overlapped, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
        r.pending = false;
        ++receiveErrors;
    }
}

void SendBlock(Endpoint& e, char kind, int block) {
    char packet[kDataSize] = {};
    packet[0] = kind;
    std::memcpy(packet + 1, &block, sizeof block);
    const int size = kind == 'D' ? kDataSize : 4;
    if (sendto(e.socket, packet, size, 0, reinterpret_cast<const sockaddr*>(&e.peer), sizeof e.peer) == size) ++e.sent;
}

void Handle(Endpoint& e, DWORD bytes) {
    ++e.received;
    int block = 0;
    std::memcpy(&block, e.receive.buffer + 1, sizeof block);
    if (e.server) {
        // ACK k: send DATA k+1 (again, when it is the same ACK as before).
        if (block >= e.block && block < blocks) {
            e.block = block + 1;
            SendBlock(e, 'D', e.block);
        }
    } else if (bytes == kDataSize && block == e.block + 1) {
        e.block = block;
        e.lastHeard = Clock::now().time_since_epoch().count();
        ++roundTrips;
        SendBlock(e, 'A', block);
        if (block == blocks && !e.done) {
            e.done = true;
            ++finished;
        }
    }
}

/// Serves one completion port until told to stop.
void Run(HANDLE port, std::atomic<bool>& stop) {
    while (!stop) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 100);
        if (!overlapped) continue;  // timeout
        auto* r = reinterpret_cast<Receive*>(overlapped);
        if (!r->pending.exchange(false)) {
            ++unexpectedCompletions;  // a second completion for one receive
            continue;
        }
        if (ok) Handle(*r->owner, bytes);
        else ++receiveErrors;
        PostReceive(*r->owner);
    }
}

SOCKET OpenBound(HANDLE port, Endpoint& e, bool nonBlocking) {
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) Fail("WSASocket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
    if (nonBlocking) {
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
        int buffer = 256 * 1024;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&buffer), sizeof buffer);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&buffer), sizeof buffer);
    }
    if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 0, 0)) Fail("CreateIoCompletionPort");
    e.socket = s;
    e.receive.owner = &e;
    return s;
}

sockaddr_in LocalAddress(SOCKET s) {
    sockaddr_in a{};
    int n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 1000;
    blocks = argc > 2 ? std::atoi(argv[2]) : 21;
    const int serverThreads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 60;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;

    HANDLE serverPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE clientPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    std::vector<std::unique_ptr<Endpoint>> servers, clients;
    for (int i = 0; i < pairs; ++i) {
        servers.push_back(std::make_unique<Endpoint>());
        clients.push_back(std::make_unique<Endpoint>());
        servers.back()->server = true;
        OpenBound(serverPort, *servers.back(), true);
        OpenBound(clientPort, *clients.back(), false);
        servers.back()->peer = LocalAddress(clients.back()->socket);
        clients.back()->peer = LocalAddress(servers.back()->socket);
    }
    for (auto& s : servers) PostReceive(*s);
    for (auto& c : clients) PostReceive(*c);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < serverThreads; ++i) threads.emplace_back(Run, serverPort, std::ref(stop));
    threads.emplace_back(Run, clientPort, std::ref(stop));

    const auto start = Clock::now();
    for (auto& c : clients) SendBlock(*c, 'A', 0);
    // A watchdog in the role of the clients' retransmission timers: a client
    // that heard nothing for a second repeats its last ACK. (Called off the
    // client thread; a race only repeats an ACK once more.)
    while (finished < pairs && Clock::now() - start < std::chrono::seconds(seconds)) {
        Sleep(100);
        const auto now = Clock::now();
        for (auto& c : clients)
            if (!c->done && now - Clock::time_point(Clock::duration(c->lastHeard.load())) > std::chrono::seconds(1)) {
                c->lastHeard = now.time_since_epoch().count();
                SendBlock(*c, 'A', c->block);
            }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();

    std::printf("%d pairs, %d blocks, %d server threads: %ld finished in %.1f s, %.0f round trips/s, "
                "%ld unexpected completions, %ld receive errors\n",
                pairs, blocks, serverThreads, finished.load(), took, roundTrips / took, unexpectedCompletions.load(),
                receiveErrors.load());
    int shown = 0, starved = 0;
    for (int i = 0; i < pairs; ++i) {
        auto& s = *servers[i];
        auto& c = *clients[i];
        if (c.done) continue;
        u_long queued = 0;
        ioctlsocket(s.socket, FIONREAD, &queued);
        const bool pending = s.receive.pending;
        if (pending && queued > 0) ++starved;
        if (shown++ < 10)
            std::printf("  pair %d stopped at block %d: client sent %ld, server received %ld of them, "
                        "server receive %s, %lu bytes queued on the server socket\n",
                        i, c.block.load(), c.sent.load(), s.received.load(), pending ? "pending" : "not pending", queued);
    }
    if (finished < pairs)
        std::printf("%d unfinished pairs have data queued under a pending receive\n", starved);
    return finished == pairs ? 0 : 1;
}
