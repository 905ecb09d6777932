/*
 * Probes the machine afresh on every call, by walking the search directories and by binding a
 * short-lived socket, and keeps nothing between calls.
 */
#include "tests/interop/Host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tests {

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    // CI may run with a trimmed PATH; the Debian packages install here.
    dirs += ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        // An unset PATH leaves dirs starting with a colon, so the first element is empty and would
        // otherwise give "/" + name.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is still 0 from the initialiser, so the kernel picks a free one and a busy port
    // cannot fail the probe.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace tests
