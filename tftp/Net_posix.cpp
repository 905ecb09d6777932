#include "tftp/Net.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

void SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
               std::span<const std::span<const std::uint8_t>> datagrams) {
#if defined(__linux__)
    constexpr std::size_t kBatch = 64;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    const int fd = socket.native_handle();
    std::size_t i = 0;
    while (i < datagrams.size()) {
        const std::size_t n = std::min(kBatch, datagrams.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            iov[k].iov_base = const_cast<std::uint8_t*>(datagrams[i + k].data());
            iov[k].iov_len = datagrams[i + k].size();
            msgs[k].msg_hdr = {};
            msgs[k].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(peer.data()));
            msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return;  // buffer full or a hard error: the rest counts as lost
        }
        i += static_cast<std::size_t>(sent);
    }
#else
    for (const auto& d : datagrams) {
        asio::error_code ec;
        socket.send_to(asio::buffer(d.data(), d.size()), peer, 0, ec);
        if (ec) return;
    }
#endif
}

std::string ProgramPath() {
#if defined(__linux__)
    std::array<char, 4096> buf{};
    const auto n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
#endif
    return "<program>";
}

}  // namespace tftp::net
