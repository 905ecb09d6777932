#pragma once
// What the reliability tests share: an engine on an ephemeral loopback port
// serving in-memory files, streams whose releases are counted (and that can
// be told to fail), the completion events as a list to wait on, and counts
// of the process's descriptors, threads and memory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tftp/TrivialFTPServer.h"
#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace reliability {

/// Open descriptors of this process (entries of /proc/self/fd, less the
/// one the listing itself holds).
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

/// Threads of this process. Sanitizer runtimes start a thread of their own
/// with the first thread the program makes; a baseline taken before any
/// thread exists should call StartRuntimeThreads() first.
inline int Threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

inline void StartRuntimeThreads() { std::thread([] {}).join(); }

/// Resident memory in KiB (VmRSS).
inline long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

/// Polls cond until it holds or the deadline passes: for counts that the
/// kernel updates after the event (threads leaving, sockets closing).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// The seed of a randomised test: TFTP_RELAY_SEED replays one, else fresh.
inline std::uint64_t TestSeed() {
    if (const char* s = std::getenv("TFTP_RELAY_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32);
}

/// A free UDP port on 127.0.0.1 below the kernel's ephemeral range, for a
/// server that is stopped and started again on the same port while clients
/// keep opening ephemeral sockets: one of those could take an ephemeral
/// port in the moment the server has let it go.
inline std::uint16_t PortOutsideEphemeralRange() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 rng(std::random_device{}());
    asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, std::max(10001, low - 1))(rng));
        asio::ip::udp::socket s(io);
        asio::error_code ec;
        s.open(asio::ip::udp::v4(), ec);
        s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    return 0;
}

/// How a stream misbehaves on command.
struct Fault {
    std::int64_t failAfterBytes = -1;  ///< Read/Write raise once this many bytes have passed
    std::error_code code;              ///< the reason carried (ENOSPC, EIO...)
    bool foreign = false;              ///< raise a std::runtime_error instead of EStreamError
};

/// What happened to the streams: created, released (destroyed), committed.
struct Ledger {
    std::atomic<int> created{0}, released{0}, commits{0};
    std::mutex mutex;
    std::map<std::string, std::string> stored;  ///< name -> bytes at Commit
};

class CountedStream final : public TStream {
public:
    CountedStream(std::string name, std::string data, std::shared_ptr<Ledger> ledger, Fault fault = {})
        : name_(std::move(name)), data_(std::move(data)), ledger_(std::move(ledger)), fault_(fault) {
        ++ledger_->created;
    }
    ~CountedStream() override { ++ledger_->released; }
    std::int64_t Read(void* buffer, std::int64_t count) override {
        check(count, false);
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data_.size()) - pos_);
        if (n <= 0) return 0;
        std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        check(count, true);
        data_.replace(static_cast<std::size_t>(pos_), static_cast<std::size_t>(count), static_cast<const char*>(buffer),
                      static_cast<std::size_t>(count));
        pos_ += count;
        return count;
    }
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    std::int64_t Position() override { return pos_; }
    void Seek(std::int64_t p) override { pos_ = p; }
    void Commit() override {
        ++ledger_->commits;
        std::lock_guard lock(ledger_->mutex);
        ledger_->stored[name_] = data_;
    }

private:
    void check(std::int64_t count, bool writing) {
        if (fault_.failAfterBytes < 0 || passed_ + count <= fault_.failAfterBytes) {
            passed_ += count;
            return;
        }
        if (fault_.foreign) throw std::runtime_error("the storage backend went away");
        if (writing) throw EWriteError("Cannot write \"" + name_ + "\": " + fault_.code.message(), fault_.code);
        throw EReadError("Cannot read \"" + name_ + "\": " + fault_.code.message(), fault_.code);
    }
    std::string name_, data_;
    std::shared_ptr<Ledger> ledger_;
    Fault fault_;
    std::int64_t pos_ = 0, passed_ = 0;
};

struct Completion {
    bool success;
    bool write;
    bool hadStream;
};

/// An engine on 127.0.0.1, port 0, with short timeouts so loss costs
/// milliseconds, serving `files` for downloads and storing uploads in the
/// ledger. Completion events are counted and released here.
class Engine {
public:
    Engine() : server(nullptr) {
        server.Bindings().push_back({"127.0.0.1", 0, {}, 0});
        server.SetDefaultPort(0);
        auto& t = server.Tuning();
        t.RetransmitTimeoutMs = 25;
        t.MaxRetransmitTimeoutMs = 100;
        // Short timeouts keep lossy runs quick; enough retries that a
        // sanitizer build stalled by a loaded machine for a second or two is
        // not taken for a client that went away.
        t.MaxRetries = 30;
        t.DallyMs = 200;
        t.WorkerThreads = 2;
        t.ProgressIntervalMs = 0;
        server.FileExists = [this](const String& name) {
            std::lock_guard lock(mutex);
            return files.count(name) > 0;
        };
        server.OnReadFile = [this](TObject*, String& name, const TPeerInfo&, bool& grant,
                                   std::unique_ptr<TStream>& stream, bool&) {
            std::lock_guard lock(mutex);
            auto it = files.find(name);
            if (it == files.end()) {
                grant = false;
                return;
            }
            stream = std::make_unique<CountedStream>(name, it->second, ledger, faultFor(name));
        };
        server.OnWriteFile = [this](TObject*, String& name, const TPeerInfo&, bool& grant,
                                    std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
            std::lock_guard lock(mutex);
            stream = std::make_unique<CountedStream>(name, "", ledger, faultFor(name));
            grant = true;
            freeOnComplete = freeUploads;
        };
        server.OnTransferComplete = [this](TObject*, bool success, const TPeerInfo&, std::unique_ptr<TStream> stream,
                                           bool write) {
            std::lock_guard lock(mutex);
            completions.push_back({success, write, stream != nullptr});
            changed.notify_all();
        };
        server.OnStatus = [this](TObject*, int code, const String& text) {
            ++statusCount;
            if (!keepStatuses) return;
            std::lock_guard lock(mutex);
            statuses.emplace_back(code, text);
        };
    }

    void start(std::uint16_t fixedPort = 0) {
        server.SetDefaultPort(fixedPort);
        server.SetActive(true);
        port = server.BoundPorts().at(0);
    }
    asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }

    bool waitCompletions(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return completions.size() >= n; });
    }
    std::vector<Completion> completionList() {
        std::lock_guard lock(mutex);
        return completions;
    }
    std::string stored(const std::string& name) {
        std::lock_guard lock(ledger->mutex);
        auto it = ledger->stored.find(name);
        return it == ledger->stored.end() ? std::string("<not stored>") : it->second;
    }
    std::string statusText() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& [c, t] : statuses) all += std::to_string(c) + " " + t + "\n";
        return all;
    }
    Fault faultFor(const std::string& name) {
        auto it = faults.find(name);
        return it == faults.end() ? Fault{} : it->second;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> files;
    std::map<std::string, Fault> faults;
    std::vector<Completion> completions;
    std::vector<std::pair<int, std::string>> statuses;
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
    bool freeUploads = true;
    std::atomic<bool> keepStatuses{true};  ///< a flood turns this off: the lines would be most of the memory
    std::atomic<std::uint64_t> statusCount{0};
    std::uint16_t port = 0;
    TTrivialFTPServer server;
};

}  // namespace reliability
