#include "tftp/Net.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tftp::net {

std::size_t PathPayloadLimit(const asio::ip::udp::endpoint& peer) {
#if defined(__linux__)
    const bool v6 = peer.address().is_v6();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::size_t limit = 0;
    // connect() on UDP sends nothing; it only picks the route, whose MTU the
    // kernel then reports.
    if (::connect(fd, static_cast<const sockaddr*>(peer.data()), static_cast<socklen_t>(peer.size())) == 0) {
        int mtu = 0;
        socklen_t len = sizeof mtu;
        const int rc = v6 ? ::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                          : ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len);
        const int headers = v6 ? 40 + 8 : 20 + 8;
        if (rc == 0 && mtu > headers) limit = static_cast<std::size_t>(mtu - headers);
    }
    ::close(fd);
    return limit;
#else
    (void)peer;
    return 0;
#endif
}

#if defined(__linux__)
namespace {

#if defined(UDP_SEGMENT)
// Cleared for good the first time the kernel refuses GSO (an old kernel, a
// device without checksum offload); sendmmsg then carries everything.
std::atomic<bool> gsoUsable{true};
// The largest UDP payload of one send. The kernel takes up to 64 segments
// (UDP_MAX_SEGMENTS) a send, but a run reaches the receiver only once all of
// it has been segmented, and the receiver idles meanwhile: runs of 16 let it
// start on the first while the rest is sent (bench/results/engine-tuning.md).
constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kMaxGsoBytes = 65507 - 40;

// How many datagrams from the front form one GSO run: equal sizes, the
// last may be shorter.
std::size_t GsoRun(std::span<const Datagram> d) {
    const std::size_t seg = d[0].size();
    std::size_t n = 1, bytes = seg;
    while (n < d.size() && n < kMaxSegments && d[n].size() <= seg && bytes + d[n].size() <= kMaxGsoBytes) {
        bytes += d[n].size();
        ++n;
        if (d[n - 1].size() < seg) break;
    }
    return n;
}

// 1: sent, 0: would block, -1: GSO unsupported here, -2: hard error
// (errno tells which), -3: not for this batch.
int SendGso(int fd, const asio::ip::udp::endpoint& peer, std::span<const Datagram> run) {
    std::array<iovec, 2 * kMaxSegments> iov{};
    std::size_t k = 0;
    for (const auto& d : run) {
        iov[k++] = {const_cast<std::uint8_t*>(d.head.data()), d.head.size()};
        if (!d.body.empty()) iov[k++] = {const_cast<std::uint8_t*>(d.body.data()), d.body.size()};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(peer.data()));
    msg.msg_namelen = static_cast<socklen_t>(peer.size());
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t seg = static_cast<std::uint16_t>(run[0].size());
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) return -1;
        // EINVAL: this batch does not suit GSO (segments larger than the
        // path allows); sendmmsg sends it, GSO stays on for others.
        if (errno == EINVAL) return -3;
        return -2;
    }
}
#endif

}  // namespace
#endif

BatchResult SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
                      std::span<const Datagram> datagrams) {
    BatchResult r;
#if defined(__linux__)
    constexpr std::size_t kBatch = 64;
    // Left uninitialised: every entry used is filled below, and clearing
    // 6 KiB on each lock-step block's send is a cost of its own.
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, 2 * kBatch> iov;
    const int fd = socket.native_handle();
    while (r.sent < datagrams.size()) {
        auto rest = datagrams.subspan(r.sent);
#if defined(UDP_SEGMENT)
        if (gsoUsable.load(std::memory_order_relaxed) && rest.size() > 1) {
            const std::size_t run = GsoRun(rest);
            if (run > 1) {
                const int rc = SendGso(fd, peer, rest.first(run));
                if (rc == 1) {
                    r.sent += run;
                    continue;
                }
                if (rc == 0) {
                    r.wouldBlock = true;
                    return r;
                }
                if (rc == -2) {
                    r.error = {errno, std::generic_category()};
                    return r;
                }
                if (rc == -1) gsoUsable = false;  // sendmmsg from now on
            }
        }
#endif
        const std::size_t n = std::min(kBatch, rest.size());
        for (std::size_t k = 0; k < n; ++k) {
            iov[2 * k] = {const_cast<std::uint8_t*>(rest[k].head.data()), rest[k].head.size()};
            iov[2 * k + 1] = {const_cast<std::uint8_t*>(rest[k].body.data()), rest[k].body.size()};
            msgs[k].msg_hdr = {};
            msgs[k].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(peer.data()));
            msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
            msgs[k].msg_hdr.msg_iov = &iov[2 * k];
            msgs[k].msg_hdr.msg_iovlen = 2;
        }
        // One datagram (every lock-step block) goes by plain sendmsg.
        const int sent = n == 1 ? (::sendmsg(fd, &msgs[0].msg_hdr, MSG_DONTWAIT) < 0 ? -1 : 1)
                                : ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            r.wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
            if (!r.wouldBlock) r.error = {errno, std::generic_category()};
            return r;
        }
        if (sent == 0) return r;
        r.sent += static_cast<std::size_t>(sent);
    }
#else
    for (const auto& d : datagrams) {
        asio::error_code ec;
        const std::array<asio::const_buffer, 2> parts{asio::buffer(d.head.data(), d.head.size()),
                                                      asio::buffer(d.body.data(), d.body.size())};
        socket.send_to(parts, peer, 0, ec);
        if (ec == asio::error::would_block) {
            r.wouldBlock = true;
            return r;
        }
        if (ec) return r;
        ++r.sent;
    }
#endif
    return r;
}

bool EnableDestinationAddress(asio::ip::udp::socket& socket) {
#if defined(__linux__)
    const int fd = socket.native_handle();
    const int on = 1;
    bool ok = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    if (socket.local_endpoint().address().is_v6())
        ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 && ok;
    return ok;
#else
    (void)socket;
    return false;
#endif
}

std::size_t ReceiveWithDestination(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                   asio::ip::udp::endpoint& from, asio::ip::address& to, asio::error_code& ec) {
    to = asio::ip::address();
#if defined(__linux__)
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error_code(asio::error::would_block)
                                                       : asio::error_code(errno, asio::system_category());
        return 0;
    }
    ec = {};
    from.resize(msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_spec_dst is the local address to answer from: the
            // destination itself, or the interface's own for a broadcast.
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &info.ipi_spec_dst, 4);
            to = asio::ip::address_v4(b);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, 16);
            asio::ip::address_v6 a(b, info.ipi6_ifindex);
            if (a.is_v4_mapped()) to = asio::ip::make_address_v4(asio::ip::v4_mapped, a);
            else if (!a.is_multicast()) to = asio::ip::address_v6(b, a.is_link_local() ? info.ipi6_ifindex : 0);
        }
    }
    return static_cast<std::size_t>(n);
#else
    return socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
#endif
}

void IgnoreIcmpErrors(asio::ip::udp::socket&) {}

std::vector<asio::ip::address_v4> BroadcastAddresses() {
    std::vector<asio::ip::address_v4> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
        // Worked out from address and mask, not ifa_broadaddr: an interface
        // without IFF_BROADCAST (a point-to-point link) still has a subnet
        // whose all-ones host is nobody to answer.
        const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        if (mask == 0xFFFFFFFFu || mask == 0xFFFFFFFEu) continue;  // a /32 or /31 has no broadcast address
        found.emplace_back(address | ~mask);
    }
    freeifaddrs(list);
    return found;
}

long OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the listing's own
}

long RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is still bounded by the kernel's nr_open.
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = 1 << 20;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

SpareCores::SpareCores() {
#if defined(__linux__)
    fd_ = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
#endif
}

SpareCores::~SpareCores() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::int64_t> SpareCores::now() const {
#if defined(__linux__)
    if (fd_ < 0) return std::nullopt;
    // The process's set, as the thread group's leader holds it (what
    // taskset and cgroups set for every thread), not the calling thread's:
    // a worker that ThreadPlacement pinned to one CPU would count one core
    // and never find one spare.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(::getpid(), sizeof mask, &mask) != 0) return std::nullopt;
    // "0.52 0.58 0.59 3/611 12345": the fourth field is runnable/total.
    std::array<char, 128> text{};
    const auto n = ::pread(fd_, text.data(), text.size() - 1, 0);
    if (n <= 0) return std::nullopt;
    const char* p = text.data();
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return std::nullopt;
        ++p;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    if (end == p || *end != '/') return std::nullopt;
    return CPU_COUNT(&mask) - static_cast<std::int64_t>(running);
#else
    return std::nullopt;
#endif
}

std::optional<std::int64_t> ThreadPreemptions() {
#if defined(RUSAGE_THREAD)
    rusage u{};
    if (::getrusage(RUSAGE_THREAD, &u) == 0) return u.ru_nivcsw;
#endif
    return std::nullopt;
}

ThreadPlacement::ThreadPlacement() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) allowed_.push_back(cpu);
#endif
}

bool ThreadPlacement::pinHere() {
#if defined(__linux__)
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return false;
    if (pinned_ == cpu) return true;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) return false;
    pinned_ = cpu;
    return true;
#else
    return false;
#endif
}

void ThreadPlacement::unpin() {
#if defined(__linux__)
    if (!pinned_) return;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (const int cpu : allowed_) CPU_SET(cpu, &mask);
    // Should the kernel refuse (the process's set was narrowed meanwhile),
    // the thread stays where it is: still a CPU it may use.
    ::sched_setaffinity(0, sizeof mask, &mask);
    pinned_.reset();
#endif
}

}  // namespace tftp::net
