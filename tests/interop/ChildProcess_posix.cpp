#include "tests/interop/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tests {

namespace {

[[noreturn]] void ThrowErrno(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// The child gets our environment with the locale pinned, so the clients'
// messages read the same on every machine.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LC_", 3) == 0 || std::strncmp(*e, "LANG=", 5) == 0 ||
            std::strncmp(*e, "LANGUAGE=", 9) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// RAII for the spawn attribute objects and the pipe, so a failure half-way
// through setting up leaks nothing into later tests.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    int pipeRead = -1;
    int pipeWrite = -1;

    SpawnSetup() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) ThrowErrno("pipe2", errno);
        pipeRead = fds[0];
        pipeWrite = fds[1];
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) ThrowErrno("posix_spawn_file_actions_init", rc);
        if (int rc = posix_spawnattr_init(&attr); rc != 0) ThrowErrno("posix_spawnattr_init", rc);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (pipeRead >= 0) close(pipeRead);
        if (pipeWrite >= 0) close(pipeWrite);
    }
};

}  // namespace

std::string ChildResult::describe() const {
    std::string text = "command: " + commandLine + "\n";
    if (!started) text += "could not be started\n";
    else if (timedOut) text += "killed after its deadline passed\n";
    else if (signal != 0) text += "ended by signal " + std::to_string(signal) + "\n";
    else text += "exit status " + std::to_string(exitCode) + "\n";
    constexpr std::size_t kMaxOutput = 8000;
    if (std::getenv("INTEROP_SHOW_OUTPUT") != nullptr)
        return text + "output:\n" + output;  // whole, when asked for diagnosis
    if (output.empty()) text += "(no output)\n";
    else if (output.size() > kMaxOutput)
        text += "output (last " + std::to_string(kMaxOutput) + " bytes):\n" + output.substr(output.size() - kMaxOutput);
    else text += "output:\n" + output;
    return text;
}

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ChildResult result;
    for (const auto& a : argv) result.commandLine += (result.commandLine.empty() ? "" : " ") + a;
    if (argv.empty()) throw std::invalid_argument("RunChild: empty argv");

    SpawnSetup setup;
    auto check = [](int rc, const char* what) {
        if (rc != 0) ThrowErrno(what, rc);
    };
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_adddup2(&setup.actions, setup.pipeWrite, STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&setup.actions, setup.pipeWrite, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The server's sockets are open in this process; a client must not hold
    // them (a killed client's copy would keep the port bound).
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");
#endif
    // Default signal dispositions and mask, whatever the test runner set.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&setup.attr, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&setup.attr, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
          "posix_spawnattr_setflags");

    std::vector<std::string> args = argv;
    std::vector<std::string> env = ChildEnvironment();
    auto cargs = CStrings(args);
    auto cenv = CStrings(env);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargs[0], &setup.actions, &setup.attr, cargs.data(), cenv.data());
    if (rc != 0) {
        result.output = std::string("posix_spawnp: ") + std::strerror(rc) + "\n";
        return result;
    }
    result.started = true;
    close(setup.pipeWrite);
    setup.pipeWrite = -1;

    // Read until the pipe closes (the child and anything it forked are gone)
    // or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd pfd{setup.pipeRead, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ThrowErrno("poll", error);
        }
        if (n == 0) continue;  // the deadline check above ends the loop
        ssize_t got = read(setup.pipeRead, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    if (result.timedOut) kill(pid, SIGKILL);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) ThrowErrno("waitpid", errno);
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace tests
