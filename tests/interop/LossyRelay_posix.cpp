/*
 * Forwards TFTP datagrams between a client and a server on loopback from a single poll loop on its
 * own thread. Requests arrive at the front socket, and everything bound for the server leaves
 * through one other socket, so the server sees one client port. Each port the server answers from
 * gets its own socket towards the client. What is to be forwarded first goes through Copies, which
 * matches it against the rules and says how often to send it. The addressing state is the thread's
 * alone; the counters and the log are read by the test meanwhile and need the mutex.
 */
#include "tests/interop/LossyRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

namespace {

int BoundSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "relay socket");
    // The port stays 0, so the kernel picks a free one and relays running side by side cannot
    // collide; LocalPort finds out which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so the cause of the failed bind is kept first.
        int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "relay bind");
    }
    return fd;
}

std::uint16_t LocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

const char* OpcodeName(int opcode)
{
    static const char* const names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR", "OACK"};
    return opcode >= 1 && opcode <= 6 ? names[opcode] : names[0];
}

} // namespace

struct TLossyRelay::Impl {
    std::uint16_t serverPort;
    std::vector<TRelayRule> rules;
    // Parallel to rules, index for index. After construction rules is only read, while used
    // changes under the mutex.
    std::vector<int> used;          // applications per rule
    int front = -1;                 // the relay's request port
    int toServer = -1;              // the client's stand-in towards the server
    int wake[2] = {-1, -1};         // a byte here ends the thread
    sockaddr_in client{};
    bool haveClient = false;
    // Touched by the relay thread only, as are client and haveClient, so none of them is locked;
    // the destructor reads faces after the join.
    std::map<std::uint16_t, int> faces; // server TID -> the relay socket the client sees for it
    std::thread thread;
    // Guards used, log, passed and seen, which the public accessors read while the thread runs.
    mutable std::mutex mutex;
    std::string log;
    std::size_t passed = 0;
    std::map<std::pair<bool, int>, std::size_t> seen; // (toServer, opcode) -> datagrams

    // Applies the first live rule that matches; returns how many copies to send.
    int Copies(bool toServerSide, const std::uint8_t* data, std::size_t size)
    {
        // Both fields are big-endian: the bytes 0 3 0 5 give opcode 3 and block 5. A datagram too
        // short for an opcode counts as opcode 0, one without a block number as block -1, which a
        // rule naming a block cannot match.
        int opcode = size >= 2 ? (data[0] << 8 | data[1]) : 0;
        int block = size >= 4 && (opcode == 3 || opcode == 4) ? (data[2] << 8 | data[3]) : -1;
        std::lock_guard lock(mutex);
        // Counted before the rules are consulted, so a dropped datagram is seen too, and a
        // duplicated one is seen once.
        ++seen[{toServerSide, opcode}];
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const TRelayRule& r = rules[i];
            // A used-up rule is skipped, so two rules for the same datagram act one after the
            // other: with two Drop rules of count 1 on DATA 5, the first two copies are lost and
            // the third passes.
            if (used[i] >= r.count || r.toServer != toServerSide || r.opcode != opcode
                || (r.block >= 0 && r.block != block))
                continue;
            ++used[i];
            log += std::string(r.action == TRelayAction::Drop ? "dropped " : "duplicated ")
                   + (toServerSide ? "client->server " : "server->client ") + OpcodeName(opcode)
                   + (block >= 0 ? " block " + std::to_string(block) : std::string()) + "\n";
            return r.action == TRelayAction::Drop ? 0 : 2;
        }
        ++passed;
        return 1;
    }

    void Send(int fd, const sockaddr_in& to, const std::uint8_t* data, std::size_t size, int copies)
    {
        for (int i = 0; i < copies; ++i)
            sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void Run()
    {
        // Larger than the biggest UDP payload over IPv4, so recvfrom cannot cut a datagram short.
        std::uint8_t buffer[65536];
        for (;;) {
            // Rebuilt each round because faces grows. The order matters below: 0 is the wake pipe,
            // 1 the front, 2 the server side, and from 3 on fds[i] belongs to faceTids[i - 3].
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {front, POLLIN, 0}, {toServer, POLLIN, 0}};
            std::vector<std::uint16_t> faceTids;
            for (auto& [tid, fd] : faces) {
                fds.push_back({fd, POLLIN, 0});
                faceTids.push_back(tid);
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the sockets, so a stop wins over datagrams still waiting.
            if (fds[0].revents != 0)
                return;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue; // an ICMP error for an earlier send; nothing to relay
                auto size = static_cast<std::size_t>(n);
                if (i == 1) {
                    // A request (or its retransmission) from the client.
                    client = from;
                    haveClient = true;
                    // The request leaves by the same socket as the later datagrams from the
                    // client. TFTP tells transfers apart by port, so a second socket here would
                    // look like a second client. Copies has released the mutex before anything is
                    // sent.
                    Send(toServer, Loopback(serverPort), buffer, size, Copies(true, buffer, size));
                } else if (i == 2) {
                    // From one of the server's TIDs: out through that TID's face.
                    std::uint16_t tid = ntohs(from.sin_port);
                    auto it = faces.find(tid);
                    // The first datagram from a new server port creates its face. The new socket
                    // is not in this round's fds and is polled from the next round on; the client
                    // cannot know its port before the Send below.
                    if (it == faces.end())
                        it = faces.emplace(tid, BoundSocket()).first;
                    if (haveClient)
                        Send(it->second, client, buffer, size, Copies(false, buffer, size));
                } else {
                    // From the client to the face of server TID faceTids[i - 3].
                    Send(toServer, Loopback(faceTids[i - 3]), buffer, size, Copies(true, buffer, size));
                }
            }
        }
    }
};

TLossyRelay::TLossyRelay(std::uint16_t serverPort, std::vector<TRelayRule> rules) : impl_(std::make_unique<Impl>())
{
    impl_->serverPort = serverPort;
    impl_->rules = std::move(rules);
    impl_->used.assign(impl_->rules.size(), 0);
    if (pipe2(impl_->wake, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "relay pipe");
    impl_->front = BoundSocket();
    impl_->toServer = BoundSocket();
    // Has to be known before the constructor returns, since Port reads it without a lock.
    port_ = LocalPort(impl_->front);
    // Started last: the thread uses the rules, the pipe and the sockets without further checks. It
    // holds a plain pointer to Impl, which stays valid because the destructor joins before impl_
    // is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

TLossyRelay::~TLossyRelay()
{
    char byte = 0;
    if (write(impl_->wake[1], &byte, 1) != 1) {
        // The pipe cannot be full or closed here; should it fail, joining
        // would hang, so the failure is loud.
        std::terminate();
    }
    // The thread must be gone before the closes: it could otherwise poll a closed descriptor, or
    // one whose number has been reused.
    impl_->thread.join();
    for (int fd : {impl_->front, impl_->toServer, impl_->wake[0], impl_->wake[1]})
        close(fd);
    for (auto& [tid, fd] : impl_->faces)
        close(fd);
}

std::string TLossyRelay::Log() const
{
    std::lock_guard lock(impl_->mutex);
    return "relay:\n" + impl_->log + "  and " + std::to_string(impl_->passed) + " datagrams passed unchanged\n";
}

int TLossyRelay::RulesSpent() const
{
    std::lock_guard lock(impl_->mutex);
    int spent = 0;
    // Adds 1 for a rule that reached its count. A rule with count 2 that matched once adds
    // nothing.
    for (std::size_t i = 0; i < impl_->rules.size(); ++i)
        spent += impl_->used[i] >= impl_->rules[i].count;
    return spent;
}

std::size_t TLossyRelay::Seen(bool toServer, int opcode) const
{
    std::lock_guard lock(impl_->mutex);
    // find instead of operator[], which would insert an entry and is not possible in a const
    // method.
    auto it = impl_->seen.find({toServer, opcode});
    return it == impl_->seen.end() ? 0 : it->second;
}
