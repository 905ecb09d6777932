#pragma once
// The platform-specific corners of the Asio adapter: the path MTU, batched
// sends, destination addresses, the machine's load, descriptors and
// broadcast addresses. Net_posix.cpp and Net_win.cpp implement them;
// everything else is portable Asio.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/ip/udp.hpp>

#include "tftp/Transfer.h"

namespace tftp::net {

/// The largest UDP payload that reaches peer without IP fragmentation, from
/// the MTU of the route to it (Linux: IP_MTU / IPV6_MTU on a connected probe
/// socket, minus the IP and UDP headers). 0 when the platform cannot tell.
/// Any thread.
std::size_t PathPayloadLimit(const asio::ip::udp::endpoint& peer);

/// How far a batch got.
struct BatchResult {
    std::size_t sent = 0;      ///< datagrams the kernel took, from the front
    bool wouldBlock = false;   ///< stopped because the send buffer is full (wait for writable)
    std::error_code error;     ///< the hard error that dropped the rest (Linux; none elsewhere)
};

/// Sends datagrams to peer, in order, with as few system calls as the
/// platform allows: on Linux runs of equal-sized datagrams go out as one UDP
/// GSO send (UDP_SEGMENT), the rest through
/// sendmmsg; elsewhere one send each. The socket must be non-blocking. A hard
/// error drops the rest and is returned: to the protocol that is loss, which
/// the timer repairs, except for a payload the kernel could not read from a
/// file's mapping (EFAULT, EIO), which the transfer ends on. Transfer thread.
BatchResult SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& peer,
                      std::span<const Datagram> datagrams);

/// How many times the calling thread has been pre-empted (involuntary
/// context switches); none where the platform does not tell. Any thread.
std::optional<std::int64_t> ThreadPreemptions();

/// The cores this process may run on, less the threads the whole machine
/// has running or ready to run at this instant, the caller counted among
/// them (Linux: /proc/loadavg's count of runnable threads against the
/// affinity mask). Not the load average: it trails the machine by a
/// minute, and after a burst of work it says busy while the cores sleep,
/// which turned polling off where it paid 2x (bench/results/busy.md). The
/// file is opened once, when this is built, and read again at each look: a
/// descriptor opened at each look could be the one a new transfer's socket
/// needed when the process is at its limit.
class SpareCores {
public:
    /// Opens the count's source (nothing where the platform has none).
    /// Any thread.
    SpareCores();
    ~SpareCores();
    SpareCores(const SpareCores&) = delete;
    SpareCores& operator=(const SpareCores&) = delete;
    /// Negative when more threads are ready than there are cores; none
    /// where the platform does not tell or the source could not be opened.
    /// One thread at a time.
    std::optional<std::int64_t> now() const;

private:
    int fd_ = -1;
};

/// Where the calling thread runs: on the one CPU it runs on now, or
/// anywhere in the set it was created with again (sched_setaffinity on
/// Linux; does nothing elsewhere). Built and used on the one thread it
/// places.
class ThreadPlacement {
public:
    /// Reads the calling thread's CPU set.
    ThreadPlacement();
    /// Keeps the calling thread on the CPU it runs on now; false when the
    /// platform cannot.
    bool pinHere();
    /// Lets the calling thread run anywhere in its set again.
    void unpin();
    /// The CPU pinned to, or none.
    std::optional<int> pinned() const { return pinned_; }

private:
    std::vector<int> allowed_;  ///< the thread's CPUs at construction, ascending
    std::optional<int> pinned_;
};

/// Asks a listening socket to report each datagram's destination address
/// (IP_PKTINFO / IPV6_RECVPKTINFO), so a transfer can answer from the
/// address the client wrote to: on a machine with several addresses a boot
/// ROM drops replies from any other. false where the platform cannot.
/// Listening thread.
bool EnableDestinationAddress(asio::ip::udp::socket& socket);

/// Receives one datagram without waiting. to is the local address it was
/// sent to, or unspecified when unknown; ec is would_block when nothing is
/// queued. Listening thread.
std::size_t ReceiveWithDestination(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                   asio::ip::udp::endpoint& from, asio::ip::address& to, asio::error_code& ec);

/// Windows reports an ICMP "port unreachable" for an earlier send as an
/// error on the next receive of an unconnected UDP socket; a client that
/// went away would then look like a failing socket. This turns that off
/// (elsewhere it does nothing). Any thread, before the socket is used.
void IgnoreIcmpErrors(asio::ip::udp::socket& socket);

/// Raises the process's soft limit of open descriptors to its hard limit
/// (POSIX; Winsock sockets have no such limit): every transfer holds a
/// socket and a file, and a desktop session's default of 1024 would cap
/// the server at a few hundred clients. Returns the soft limit now, -1
/// where there is none. Any thread; the server calls it as it starts.
long RaiseDescriptorLimit();

/// The directed broadcast address of each IPv4 subnet this machine's
/// interfaces are on, read now (getifaddrs; on Windows the interface list).
/// A datagram from one of them cannot be answered: an answer would go to
/// the whole subnet. Any thread; costs a system call or two.
std::vector<asio::ip::address_v4> BroadcastAddresses();

/// Descriptors this process has open now, -1 where the platform cannot
/// tell (Windows: Winsock sockets have no such limit). Any thread.
long OpenDescriptors();

}  // namespace tftp::net
