// swarm_launch: N client processes at once, each timed from its own start to
// its own exit, each download checked byte for byte.
//
//   swarm_launch -n N --source FILE [--deadline-s S (300)] [--per-client TSV]
//                [--stderr-dir DIR] [--spawn-threads T (4)]
//                --cmd "ARGV..." [--cmd "ARGV..." ...]
//
// Client i runs the (i mod k)-th --cmd, split at spaces, with "{i}" replaced
// by i. Its standard output is a pipe into this process, which compares every
// byte with FILE (memory-mapped) as it arrives, so no download touches the
// disk and a short, long or wrong download fails its client. Standard error
// goes to DIR/i.err (or /dev/null); a client's exit status, its verification
// and its time are recorded. Clients are started with posix_spawn from T
// threads (an exec of curl costs a few ms, so one thread would take seconds
// to start 1,000 of them, and the first would finish before the last
// starts); the start time is taken
// just before the spawn, the exit time when SIGCHLD is read (signalfd), and
// the client's own CPU from wait4's rusage, so a reader can tell whether the
// clients themselves were the limit.
//
// Prints one line:
//   n=… ok=… failed=… wall_s=… p50_s=… p99_s=… max_s=… min_s=… end_p50_s=…
//   client_cpu_s=… launcher_cpu_s=… spawn_s=… first_fail=…
// Exit status 0 only when every client exited 0 with the whole file.
// Affinity: run it under taskset; clients inherit it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "swarm_launch: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::vector<std::string> splitArgs(const std::string& s, int index) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    for (auto& a : out) {
        for (std::size_t p; (p = a.find("{i}")) != std::string::npos;) a.replace(p, 3, std::to_string(index));
    }
    return out;
}

struct Client {
    pid_t pid = -1;
    int fd = -1;            // read end of its stdout, -1 once at EOF
    std::size_t got = 0;    // bytes read and matched so far
    bool mismatch = false;
    bool exited = false;
    int status = 0;
    double start = 0, end = 0;
    double cpu = 0;
    int cmd = 0;
};

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int n = 0;
    double deadline = 300;
    int spawnThreads = 4;
    std::string source, perClient, stderrDir;
    std::vector<std::string> cmds;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) { std::fprintf(stderr, "swarm_launch: %s needs a value\n", a.c_str()); std::exit(2); }
            return argv[++i];
        };
        if (a == "-n") n = std::atoi(next().c_str());
        else if (a == "--source") source = next();
        else if (a == "--deadline-s") deadline = std::atof(next().c_str());
        else if (a == "--per-client") perClient = next();
        else if (a == "--cmd") cmds.push_back(next());
        else if (a == "--stderr-dir") stderrDir = next();
        else if (a == "--spawn-threads") spawnThreads = std::max(1, std::atoi(next().c_str()));
        else { std::fprintf(stderr, "swarm_launch: unknown argument %s\n", a.c_str()); return 2; }
    }
    if (n <= 0 || source.empty() || cmds.empty()) {
        std::fprintf(stderr, "usage: swarm_launch -n N --source FILE --cmd \"ARGV\" [--cmd ...]\n");
        return 2;
    }

    int sfd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (sfd < 0) die("open " + source);
    struct stat st{};
    if (fstat(sfd, &st) != 0) die("stat " + source);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const unsigned char* src = nullptr;
    if (size > 0) {
        void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, sfd, 0);
        if (m == MAP_FAILED) die("mmap " + source);
        src = static_cast<const unsigned char*>(m);
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) die("sigprocmask");
    int chfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (chfd < 0) die("signalfd");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(-1);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, chfd, &ev) != 0) die("epoll_ctl signalfd");

    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) die("open /dev/null");

    // The children must not inherit the blocked SIGCHLD.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<Client> clients(static_cast<std::size_t>(n));
    std::mutex pidLock;
    std::unordered_map<pid_t, std::size_t> byPid;
    struct Reaped { int status; double end; double cpu; };
    std::unordered_map<pid_t, Reaped> early;  // reaped before its spawner filed the PID
    std::string firstFail;
    const double t0 = now();
    auto spawnOne = [&](int i) {
        Client& c = clients[static_cast<std::size_t>(i)];
        c.cmd = i % static_cast<int>(cmds.size());
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) die("pipe2");
        int err = devnull;
        if (!stderrDir.empty()) {
            err = ::open((stderrDir + "/" + std::to_string(i) + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0) die("open stderr file in " + stderrDir);
        }
        std::vector<std::string> args = splitArgs(cmds[static_cast<std::size_t>(c.cmd)], i);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err, 2);
        c.fd = p[0];
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll_event pev{};
        pev.events = EPOLLIN;
        pev.data.u64 = static_cast<std::uint64_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &pev) != 0) die("epoll_ctl pipe");
        c.start = now();
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, av[0], &fa, &attr, av.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        if (err != devnull) ::close(err);
        if (rc != 0) {
            errno = rc;
            die("spawn " + args[0]);
        }
        std::lock_guard<std::mutex> g(pidLock);
        c.pid = pid;
        auto e = early.find(pid);
        if (e != early.end()) {
            c.exited = true;
            c.status = e->second.status;
            c.end = e->second.end;
            c.cpu = e->second.cpu;
            early.erase(e);
        } else {
            byPid[pid] = static_cast<std::size_t>(i);
        }
    };
    std::atomic<int> running{n};
    std::vector<std::thread> spawners;
    std::atomic<double> spawned{0};
    std::atomic<int> spawnersLeft{spawnThreads};
    for (int t = 0; t < spawnThreads; ++t) {
        spawners.emplace_back([&, t] {
            for (int i = t; i < n; i += spawnThreads) spawnOne(i);
            if (--spawnersLeft == 0) spawned = now();
        });
    }

    std::vector<unsigned char> buf(1 << 16);
    int open = n;
    std::vector<epoll_event> evs(256);
    while (open > 0 || running > 0 || spawnersLeft > 0) {
        double left = deadline - (now() - t0);
        if (left <= 0) break;
        int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), static_cast<int>(std::min(left, 1.0) * 1000) + 1);
        if (k < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int e = 0; e < k; ++e) {
            if (evs[e].data.u64 == static_cast<std::uint64_t>(-1)) {
                signalfd_siginfo si;
                while (::read(chfd, &si, sizeof si) == sizeof si) {
                }
                for (;;) {
                    int status = 0;
                    rusage ru{};
                    pid_t pid = wait4(-1, &status, WNOHANG, &ru);
                    if (pid <= 0) break;
                    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
                               + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
                    std::lock_guard<std::mutex> g(pidLock);
                    auto it = byPid.find(pid);
                    if (it == byPid.end()) {
                        early[pid] = Reaped{status, now(), cpu};
                    } else {
                        Client& c = clients[it->second];
                        c.exited = true;
                        c.end = now();
                        c.status = status;
                        c.cpu = cpu;
                    }
                    --running;
                }
                continue;
            }
            Client& c = clients[static_cast<std::size_t>(evs[e].data.u64)];
            for (;;) {
                ssize_t r = ::read(c.fd, buf.data(), buf.size());
                if (r > 0) {
                    std::size_t len = static_cast<std::size_t>(r);
                    if (c.got + len > size || std::memcmp(src + c.got, buf.data(), len) != 0) c.mismatch = true;
                    c.got += len;
                    continue;
                }
                if (r == 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    ::close(c.fd);
                    c.fd = -1;
                    --open;
                }
                break;  // EAGAIN, or EOF handled
            }
        }
    }

    for (auto& t : spawners) t.join();
    // Past the deadline: whatever still runs is ours to end, by its PID.
    for (auto& c : clients) {
        if (!c.exited && c.pid > 0) {
            kill(c.pid, SIGKILL);
            int status = 0;
            waitpid(c.pid, &status, 0);
            c.end = now();
            c.status = -1;
        }
    }
    const double t1 = now();

    int ok = 0, failed = 0;
    double clientCpu = 0;
    std::vector<double> times, ends;
    FILE* pc = perClient.empty() ? nullptr : std::fopen(perClient.c_str(), "w");
    if (pc) std::fprintf(pc, "client\tcmd\tstart_s\tsecs\tcpu_s\tok\tstatus\tbytes\n");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        bool good = c.status != -1 && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0 && !c.mismatch && c.got == size;
        if (good) ++ok;
        else {
            ++failed;
            if (firstFail.empty()) {
                firstFail = "client" + std::to_string(i) + ":" +
                            (c.status == -1 ? std::string("deadline")
                             : WIFEXITED(c.status) ? "exit" + std::to_string(WEXITSTATUS(c.status))
                                                   : "signal" + std::to_string(WTERMSIG(c.status))) +
                            ",bytes" + std::to_string(c.got) + (c.mismatch ? ",mismatch" : "");
            }
        }
        clientCpu += c.cpu;
        times.push_back(c.end - c.start);
        ends.push_back(c.end - t0);
        if (pc) std::fprintf(pc, "%zu\t%d\t%.6f\t%.6f\t%.4f\t%d\t%d\t%zu\n", i, c.cmd, c.start - t0, c.end - c.start,
                             c.cpu, good ? 1 : 0, c.status, c.got);
    }
    if (pc) std::fclose(pc);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    double selfCpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec)
                   + static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
    std::printf("n=%d ok=%d failed=%d wall_s=%.4f p50_s=%.4f p99_s=%.4f max_s=%.4f min_s=%.4f end_p50_s=%.4f "
                "client_cpu_s=%.2f launcher_cpu_s=%.2f spawn_s=%.4f first_fail=%s\n",
                n, ok, failed, t1 - t0, quantile(times, 0.5), quantile(times, 0.99), quantile(times, 1.0),
                quantile(times, 0.0), quantile(ends, 0.5), clientCpu, selfCpu, spawned.load() - t0,
                firstFail.empty() ? "-" : firstFail.c_str());
    return failed == 0 ? 0 : 1;
}
