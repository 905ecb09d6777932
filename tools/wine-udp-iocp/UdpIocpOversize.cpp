// Does an overlapped WSARecvFrom that fails at once still queue a completion?
//
// A datagram longer than the receive buffer is already queued on a socket
// bound to a completion port; an overlapped WSARecvFrom with a 1024-byte
// buffer then fails at once with WSAEMSGSIZE. A caller that takes the failure
// as final and completes its operation itself (Asio does, as most IOCP code
// does for any error but WSA_IO_PENDING) completes it a second time if a
// completion packet for the same OVERLAPPED still arrives: it runs on freed
// memory. This counts both, for datagrams that do and do not fit.
//
//   udp_iocp_oversize.exe [rounds=20]
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET receiver = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 2;
    int length = sizeof local;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(receiver), port, 0, 0);

    int exitCode = 0;
    for (const int size : {2000, 600}) {
        int failedAtOnce = 0, pendingOrDone = 0, packetsAfterFailure = 0, packets = 0;
        std::vector<char> datagram(static_cast<std::size_t>(size), 'x');
        for (int i = 0; i < rounds; ++i) {
            sendto(sender, datagram.data(), size, 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
            Sleep(5);  // let it land in the socket's queue before the receive is issued
            char buffer[1024];
            WSABUF wsabuf{sizeof buffer, buffer};
            OVERLAPPED overlapped{};
            sockaddr_in from{};
            int fromLength = sizeof from;
            DWORD flags = 0, bytes = 0;
            const int r = WSARecvFrom(receiver, &wsabuf, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from),
                                      &fromLength, &overlapped, nullptr);
            const int error = r == 0 ? 0 : WSAGetLastError();
            const bool failed = r != 0 && error != WSA_IO_PENDING;
            failed ? ++failedAtOnce : ++pendingOrDone;
            DWORD got = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* completed = nullptr;
            GetQueuedCompletionStatus(port, &got, &key, &completed, 500);
            if (completed == &overlapped) {
                ++packets;
                if (failed) ++packetsAfterFailure;
            }
            if (i == 0)
                std::printf("%d-byte datagram into 1024 bytes: WSARecvFrom returned %d (error %d)%s\n", size, r, error,
                            completed == &overlapped ? ", then a completion packet came" : ", no completion packet");
        }
        std::printf("%d-byte datagrams, %d rounds: %d receives failed at once, %d pending or done; "
                    "%d completion packets, %d of them for a receive that had failed at once\n",
                    size, rounds, failedAtOnce, pendingOrDone, packets, packetsAfterFailure);
        if (packetsAfterFailure > 0) exitCode = 1;
    }
    return exitCode;
}
