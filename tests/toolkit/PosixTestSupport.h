#pragma once
// Fixtures for the POSIX tests of the run-time library: a fresh directory per
// test, and a child process for what must not happen in the test process
// itself (dropping privileges, a private mount namespace, holding a lock as
// another program would).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace rtltest {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeAll(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

/// A directory of its own for one test, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("rtl-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directory(path_);
    }
    ~TempDir() {
        // Tests leave read-only directories behind on purpose; without root,
        // they must be opened up before their contents can go.
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    /// Names in the directory, so a test can see staged files come and go.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

/// What a child body reports: empty for success, "SKIP: why" to skip, or the
/// failure's description.
using ChildBody = std::function<std::string()>;

/// Runs body in a forked child and turns its report into a test outcome in
/// the parent. The child's exceptions are reported, never swallowed; a child
/// that does not finish within the deadline is killed and reported.
inline void runInChild(const ChildBody& body) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(pipeFds[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& error) {
            report = std::string("unexpected exception: ") + error.what();
        }
        const char* data = report.data();
        std::size_t left = report.size();
        while (left > 0) {
            const ssize_t put = write(pipeFds[1], data, left);
            if (put <= 0) break;
            data += put;
            left -= static_cast<std::size_t>(put);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timedOut = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{pipeFds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        char buffer[512];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(timedOut) << "child did not finish in time";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended abnormally, status " << status;
    if (report.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "") << "(reported by the child process)";
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

/// In a child: become "nobody" when running as root, so that permissions
/// apply; an unprivileged user is subject to them already.
inline std::string dropPrivileges() {
    if (geteuid() != 0) return "";
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)
        return std::string("SKIP: cannot become nobody: ") + std::strerror(errno);
    return "";
}

/// Gives path to "nobody" when running as root (so a dropped child owns it).
inline void giveToNobody(const fs::path& path) {
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNogroup), 0) << std::strerror(errno);
    }
}

/// In a child: a private mount namespace with a tmpfs on dir mounted with
/// options (or a file system of another type, such as "ramfs"); the mount
/// vanishes with the child.
/// Without root, a user namespace of the child's own (mapping the user to
/// itself) grants the right to mount there.
inline std::string mountPrivateTmpfs(const std::string& dir, const char* options, unsigned long flags = 0,
                                     const char* type = "tmpfs") {
    static bool unshared = false;  // per child: later mounts share the namespace
    if (!unshared && geteuid() != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("SKIP: no user namespace for an unprivileged mount: ") + std::strerror(errno);
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "SKIP: cannot map the user into its namespace";
        unshared = true;
    }
    if (!unshared && unshare(CLONE_NEWNS) != 0)
        return std::string("SKIP: no mount namespace: ") + std::strerror(errno);
    unshared = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("SKIP: cannot make mounts private: ") + std::strerror(errno);
    if (mount(type, dir.c_str(), type, flags, options) != 0)
        return std::string("SKIP: cannot mount a ") + type + ": " + std::strerror(errno);
    return "";
}

}  // namespace rtltest
