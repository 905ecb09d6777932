#include "toolkit/rtl/WinPath.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace {

String lookUpHome() {
    // The user database, not $HOME: the program takes nothing from its
    // environment, and a setcap'd or sudo-started binary must not be steered
    // into another directory by a variable.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0) bufferSize = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return String();
        return String(found->pw_dir);
    }
}

}  // namespace

String UserHomeDirectory() {
    // Looked up once: every file a transfer opens maps a path, and the user's
    // entry does not change while the program runs.
    static const String home = lookUpHome();
    return home;
}

std::optional<String> NativePath(const String& windowsPath) {
    return NativePath(windowsPath, UserHomeDirectory());
}
