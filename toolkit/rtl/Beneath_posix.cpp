#include "toolkit/rtl/Beneath_posix.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>

#ifdef __linux__
#include <linux/openat2.h>
#endif

namespace {

// Splits off the components one by one; empty and "." components are skipped,
// as the kernel would.
struct Components {
    const String& text;
    std::size_t at = 0;
    bool next(String& component) {
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('/', at), text.size());
            component = text.substr(at, end - at);
            at = end + 1;
            if (!component.empty() && component != ".") return true;
        }
        return false;
    }
    bool more() const {
        for (std::size_t i = at; i < text.size(); ++i)
            if (text[i] != '/' && !(text[i] == '.' && (i + 1 == text.size() || text[i + 1] == '/'))) return true;
        return false;
    }
};

int walk(int root, const String& relative, int flags, mode_t mode) {
    Components components{relative};
    String component;
    int directory = -1;  // -1: still at root, which is not ours to close
    const auto close_ = [&] {
        if (directory >= 0) close(directory);
    };
    bool any = false;
    while (components.next(component)) {
        any = true;
        if (component == "..") {
            close_();
            return -EXDEV;
        }
        const int from = directory >= 0 ? directory : root;
        if (components.more()) {
            const int next = openat(from, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int error = errno;
            close_();
            // O_PATH | O_NOFOLLOW on a link gives a descriptor of the link,
            // which O_DIRECTORY then refuses: ENOTDIR. A link in the middle is
            // what this walk refuses, so it says so.
            if (next < 0) {
                struct stat status {};
                if (error == ENOTDIR && fstatat(from, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode))
                    return -ELOOP;
                return -error;
            }
            directory = next;
            continue;
        }
        const int fd = openat(from, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        const int error = errno;
        close_();
        if (fd >= 0 && (flags & O_PATH) != 0) {
            // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it.
            struct stat status {};
            if (fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
                close(fd);
                return -ELOOP;
            }
        }
        return fd >= 0 ? fd : -error;
    }
    // Nothing but separators and dots: the directory itself.
    if (!any) {
        const int fd = openat(root, ".", flags | O_CLOEXEC, mode);
        return fd >= 0 ? fd : -errno;
    }
    return -ENOENT;
}

}  // namespace

int OpenBeneath(int root, const String& relative, int flags, mode_t mode, BeneathResolve how) {
    if (relative.empty()) return -ENOENT;
    if (relative.front() == '/') return -EXDEV;
    if (relative.find('\0') != String::npos) return -EINVAL;
#if defined(__linux__) && defined(SYS_openat2)
    static std::atomic<bool> missing{false};
    if (how == BeneathResolve::Automatic && !missing.load(std::memory_order_relaxed)) {
        open_how request{};
        request.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        if ((flags & (O_CREAT | O_TMPFILE)) != 0) request.mode = mode;
        request.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = syscall(SYS_openat2, root, relative.c_str(), &request, sizeof request);
            if (fd >= 0) return static_cast<int>(fd);
            // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for
            // another try rather than risk a wrong answer.
            if (errno == EAGAIN) continue;
            // ENOSYS: an older kernel, or a sandbox that filters the call.
            if (errno != ENOSYS) return -errno;
            missing.store(true, std::memory_order_relaxed);
            break;
        }
        if (!missing.load(std::memory_order_relaxed)) return -EAGAIN;
    }
#endif
    return walk(root, relative, flags, mode);
}

bool LeadsOutside(int error) {
    return error == EXDEV || error == ELOOP;
}
