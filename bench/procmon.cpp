// procmon: the memory and CPU of a server's whole process tree during one
// benchmark run.
//
//   procmon (--pid PID | --cgroup DIR) [--interval-ms N (20)] [--no-pss]
//
// Samples until SIGTERM, SIGINT or the end of standard input (when that is a
// pipe), then prints
//   peak_rss_kb=… peak_pss_kb=… peak_procs=… cpu_s=… samples=…
//
// Memory: every interval the server's processes are summed (the members of
// the cgroup DIR, or the tree under PID found through the parent links in
// /proc/*/stat): resident set (statm) and proportional set
// (smaps_rollup, which shares common pages such as libc's among the processes
// that map them). A forking server's figure is therefore the sum over its
// children, the way the operator pays for it.
//
// CPU, with --cgroup: the cgroup's own counter (cgroup v1 cpuacct.usage, or
// v2 cpu.stat usage_usec), which the kernel charges for every task that ever
// ran in it, threads and exited children included. This is the sound figure
// for a forking server: a child that exits is charged there whether or not its
// parent waits for it (tftpd-hpa lets the kernel reap its children, so their
// time never reaches its cutime).
// CPU, with --pid only: utime+stime+cutime+cstime over the live tree, which
// misses children reaped without wait(); kept as a fallback where no cgroup
// can be made. Either way the figure is the difference between the end and the
// start of the run; on stop procmon first waits (up to 3 s) until the server
// has no children left, so a run's last children are counted.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

bool readSmall(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    out.clear();
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return !out.empty();
}

struct Stat {
    int ppid = 0;
    unsigned long long ticks = 0;  // utime + stime + cutime + cstime
};

bool readStat(int pid, Stat& s) {
    std::string t;
    if (!readSmall("/proc/" + std::to_string(pid) + "/stat", t)) return false;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    std::size_t r = t.rfind(')');
    if (r == std::string::npos) return false;
    std::vector<unsigned long long> f;
    const char* p = t.c_str() + r + 2;
    // field 3 is the state (a letter); skip it.
    while (*p && *p != ' ') ++p;
    while (*p) {
        char* end;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) break;
        f.push_back(v);
        p = end;
    }
    // f[0] = field 4 (ppid) ... utime = field 14 -> f[10], stime f[11], cutime f[12], cstime f[13]
    if (f.size() < 14) return false;
    s.ppid = static_cast<int>(f[0]);
    s.ticks = f[10] + f[11] + f[12] + f[13];
    return true;
}

std::vector<int> tree(int root, std::unordered_map<int, Stat>& stats) {
    stats.clear();
    DIR* d = ::opendir("/proc");
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        Stat s;
        if (readStat(static_cast<int>(pid), s)) stats[static_cast<int>(pid)] = s;
    }
    ::closedir(d);
    std::vector<int> out;
    if (!stats.count(root)) return out;
    out.push_back(root);
    // Breadth-first over the parent links.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, s] : stats)
            if (s.ppid == out[i] && pid != out[i]) out.push_back(pid);
    return out;
}

long rssKb(int pid) {
    std::string t;
    if (!readSmall("/proc/" + std::to_string(pid) + "/statm", t)) return 0;
    long size = 0, resident = 0;
    std::sscanf(t.c_str(), "%ld %ld", &size, &resident);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long pssKb(int pid) {
    std::string t;
    if (!readSmall("/proc/" + std::to_string(pid) + "/smaps_rollup", t)) return 0;
    std::size_t p = t.find("\nPss:");
    if (p == std::string::npos) return 0;
    return std::atol(t.c_str() + p + 5);
}

unsigned long long treeTicks(int root, int* children) {
    std::unordered_map<int, Stat> stats;
    std::vector<int> pids = tree(root, stats);
    unsigned long long sum = 0;
    for (int pid : pids) sum += stats[pid].ticks;
    if (children) *children = static_cast<int>(pids.size()) - 1;
    return sum;
}

/// CPU nanoseconds charged to a cgroup, or -1.
long long cgroupCpuNs(const std::string& dir) {
    std::string t;
    if (readSmall(dir + "/cpuacct.usage", t)) return std::atoll(t.c_str());
    if (readSmall(dir + "/cpu.stat", t)) {
        std::size_t p = t.find("usage_usec ");
        if (p != std::string::npos) return std::atoll(t.c_str() + p + 11) * 1000;
    }
    return -1;
}

std::vector<int> cgroupPids(const std::string& dir) {
    std::string t;
    std::vector<int> out;
    if (!readSmall(dir + "/cgroup.procs", t)) return out;
    const char* p = t.c_str();
    while (*p) {
        char* end;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        out.push_back(static_cast<int>(v));
        p = end;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int root = 0, intervalMs = 20;
    std::string cgroup;
    bool pss = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pid" && i + 1 < argc) root = std::atoi(argv[++i]);
        else if (a == "--interval-ms" && i + 1 < argc) intervalMs = std::atoi(argv[++i]);
        else if (a == "--cgroup" && i + 1 < argc) cgroup = argv[++i];
        else if (a == "--no-pss") pss = false;
        else { std::fprintf(stderr, "usage: procmon (--pid PID | --cgroup DIR) [--interval-ms N] [--no-pss]\n"); return 2; }
    }
    if (root <= 0 && cgroup.empty()) { std::fprintf(stderr, "procmon: --pid or --cgroup is required\n"); return 2; }
    if (!cgroup.empty() && cgroupCpuNs(cgroup) < 0) { std::fprintf(stderr, "procmon: no CPU counter in %s\n", cgroup.c_str()); return 2; }
    // Members of the cgroup, or the tree under root, with the count of
    // processes beyond the first (children still to be reaped).
    auto members = [&](std::unordered_map<int, Stat>& st) {
        return cgroup.empty() ? tree(root, st) : cgroupPids(cgroup);
    };
    // CPU so far, in seconds.
    auto cpuNow = [&](int* children) -> double {
        if (cgroup.empty()) return static_cast<double>(treeTicks(root, children)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (children) *children = static_cast<int>(cgroupPids(cgroup).size()) - 1;
        return static_cast<double>(cgroupCpuNs(cgroup)) / 1e9;
    };

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    double cpu0 = cpuNow(nullptr);
    long peakRss = 0, peakPss = 0, peakProcs = 0, samples = 0;
    struct stat st {};
    bool watchStdin = ::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);

    std::unordered_map<int, Stat> stats;
    while (!g_stop) {
        std::vector<int> pids = members(stats);
        if (pids.empty()) break;  // the server is gone
        long rss = 0, ps = 0;
        for (int pid : pids) {
            rss += rssKb(pid);
            if (pss) ps += pssKb(pid);
        }
        peakRss = std::max(peakRss, rss);
        peakPss = std::max(peakPss, ps);
        peakProcs = std::max<long>(peakProcs, static_cast<long>(pids.size()));
        ++samples;
        pollfd pf{0, POLLIN, 0};
        int r = ::poll(&pf, watchStdin ? 1 : 0, intervalMs);
        if (r > 0) {
            char c;
            if (::read(0, &c, 1) <= 0) break;
        }
    }

    // Let a forking server reap the children of this run before the final
    // reading, so their CPU time lands in its cutime/cstime.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int children = 0;
    double cpu1 = cpuNow(&children);
    while (children > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling /proc: there is no event to wait on
        cpu1 = cpuNow(&children);
    }
    std::printf("peak_rss_kb=%ld peak_pss_kb=%ld peak_procs=%ld cpu_s=%.3f cpu_method=%s samples=%ld children_left=%d\n",
                peakRss, peakPss, peakProcs, cpu1 - cpu0, cgroup.empty() ? "proc" : "cgroup", samples, children);
    return 0;
}
