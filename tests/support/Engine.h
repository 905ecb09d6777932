#pragma once
// The engine harness every suite that talks to the engine over loopback
// uses: a TTrivialFTPServer on an ephemeral port, serving in-memory files
// through MemoryStream (faults injectable by name), storing uploads in the
// ledger, and recording its completion events, status lines and datagrams
// as lists a test can wait on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "tests/support/Completion.h"
#include "tests/support/Deadline.h"
#include "tests/support/MemoryStream.h"
#include "tftp/TrivialFTPServer.h"

namespace tests {

/// The engine's timers and habits for one kind of test; -1 leaves the
/// engine's own default.
struct EngineTuning {
    int retransmitMs = -1;
    int maxRetransmitMs = -1;
    int maxRetries = -1;
    int dallyMs = -1;
    int workerThreads = -1;
    int progressIntervalMs = -1;
    bool loopbackOnly = false;  ///< one binding on 127.0.0.1 (else the engine's dual-stack default)
    bool recordDatagrams = true;  ///< OnUDPRead records each datagram's peer
};

/// Short timers, few retries: a lost datagram costs milliseconds, a client
/// that went away ends the transfer quickly.
inline constexpr EngineTuning kUnitTuning{50, 200, 4, 100, 2, -1, false, true};
/// Shorter timers still, so loss costs milliseconds, and enough retries that
/// a sanitizer build stalled by a loaded machine for a second or two is not
/// taken for a client that went away.
inline constexpr EngineTuning kLossTuning{25, 100, 30, 200, 2, 0, true, false};
/// The engine's defaults but a longer first retransmission, for many
/// transfers at once, whose clients answer late under load.
inline constexpr EngineTuning kLoadTuning{200, -1, -1, -1, -1, -1, false, false};

/// Construction, configuration, start and destruction on the test's thread;
/// the handlers run on engine threads and take the mutex; the wait and
/// read accessors are safe from any thread but the engine's.
class Engine {
public:
    /// Test thread. Configures the server; start() makes it listen.
    explicit Engine(const EngineTuning& tuning = kUnitTuning) : server(nullptr) {
        if (tuning.loopbackOnly) server.Bindings().push_back({"127.0.0.1", 0, {}, 0});
        server.SetDefaultPort(0);
        auto& t = server.Tuning();
        if (tuning.retransmitMs >= 0) t.RetransmitTimeoutMs = tuning.retransmitMs;
        if (tuning.maxRetransmitMs >= 0) t.MaxRetransmitTimeoutMs = tuning.maxRetransmitMs;
        if (tuning.maxRetries >= 0) t.MaxRetries = tuning.maxRetries;
        if (tuning.dallyMs >= 0) t.DallyMs = tuning.dallyMs;
        if (tuning.workerThreads >= 0) t.WorkerThreads = tuning.workerThreads;
        if (tuning.progressIntervalMs >= 0) t.ProgressIntervalMs = tuning.progressIntervalMs;
        server.FileExists = [this](const String&, const String& name) {
            std::lock_guard lock(mutex);
            return existing.count(name) > 0 || files.count(name) > 0;
        };
        server.OnReadFile = [this](TObject*, String& name, const TPeerInfo&, bool& grant,
                                   std::unique_ptr<TStream>& stream, bool&) {
            if (beforeAccess) beforeAccess(name);
            std::lock_guard lock(mutex);
            auto it = files.find(name);
            if (it == files.end()) {
                grant = false;
                return;
            }
            auto s = std::make_unique<MemoryStream>(it->second, ledger, name, faultFor(name));
            s->knownSize = knownSize;
            stream = std::move(s);
        };
        server.OnWriteFile = [this](TObject*, String& name, const TPeerInfo&, bool& grant,
                                    std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
            if (beforeAccess) beforeAccess(name);
            if (name.rfind("refuse", 0) == 0) {
                grant = false;
                return;
            }
            std::lock_guard lock(mutex);
            auto s = std::make_unique<MemoryStream>("", ledger, name, faultFor(name));
            s->capacity = uploadCapacity;
            stream = std::move(s);
            grant = true;
            freeOnComplete = freeUploads;
        };
        server.OnTransferComplete = [this](TObject*, bool success, const TPeerInfo& peer,
                                           std::unique_ptr<TStream> stream, bool write) {
            std::lock_guard lock(mutex);
            // Without records (a flood) the peer's text is left out too: the
            // completions of thousands of transfers would be most of the memory.
            completions.push_back({success, keepStatuses ? peer : TPeerInfo{}, write, stream != nullptr});
            changed.notify_all();
        };
        server.OnStatus = [this](TObject*, int code, const String& text) {
            ++statusCount;
            if (!keepStatuses) return;
            std::lock_guard lock(mutex);
            statuses.emplace_back(code, text);
            changed.notify_all();
        };
        if (tuning.recordDatagrams)
            server.OnUDPRead = [this](TObject*, std::span<const std::uint8_t>, const TSocketBinding& b) {
                std::lock_guard lock(mutex);
                datagramPeers.push_back(b.PeerIP);
            };
    }

    /// Test thread. Listens on fixedPort (0: an ephemeral one).
    void start(std::uint16_t fixedPort = 0) {
        if (fixedPort != 0) server.SetDefaultPort(fixedPort);
        server.SetActive(true);
        port = server.BoundPorts().at(0);
    }
    /// Where the server listens, on IPv4 and IPv6 loopback. Any thread, after start.
    asio::ip::udp::endpoint v4() const { return {asio::ip::make_address("127.0.0.1"), port}; }
    asio::ip::udp::endpoint v6() const { return {asio::ip::make_address("::1"), port}; }
    asio::ip::udp::endpoint endpoint() const { return v4(); }

    /// Waits until n completion events have come, or the deadline (scaled
    /// for the build) passes.
    bool waitCompletions(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Scaled(deadline), [&] { return completions.size() >= n; });
    }
    /// Waits until a status line of this code holding part has come, or the
    /// deadline (scaled for the build) passes.
    bool waitStatus(int code, const std::string& part, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Scaled(deadline), [&] {
            for (const auto& [c, t] : statuses)
                if (c == code && t.find(part) != std::string::npos) return true;
            return false;
        });
    }
    /// A copy of the completion events so far.
    std::vector<Completion> completionList() {
        std::lock_guard lock(mutex);
        return completions;
    }
    /// Uploads' bytes at Commit, in commit order.
    std::vector<std::string> committed() {
        std::lock_guard lock(ledger->mutex);
        return ledger->committedData;
    }
    /// The bytes last committed under name, or "<not stored>".
    std::string stored(const std::string& name) {
        std::lock_guard lock(ledger->mutex);
        auto it = ledger->stored.find(name);
        return it == ledger->stored.end() ? std::string("<not stored>") : it->second;
    }
    /// The status lines, one a line with their codes, for failure messages.
    std::string statusText() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& [c, t] : statuses) all += std::to_string(c) + " " + t + "\n";
        return all;
    }

    std::mutex mutex;  ///< guards everything below but the atomics and the server
    std::condition_variable changed;  ///< a completion or a status line was recorded
    std::map<std::string, std::string> files;  ///< served for downloads
    std::set<std::string> existing;  ///< names that exist but are refused (ERROR 2)
    std::map<std::string, Fault> faults;  ///< a stream of this name misbehaves
    std::vector<Completion> completions;
    std::vector<std::pair<int, std::string>> statuses;
    std::vector<std::string> datagramPeers;  ///< OnUDPRead's peer of each datagram
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
    std::function<void(const std::string&)> beforeAccess;  ///< runs first in each access event
    std::int64_t uploadCapacity = -1;  ///< uploads' Preallocate fails above this
    bool knownSize = true;  ///< false: downloads' streams do not tell their size
    bool freeUploads = true;  ///< uploads ask the engine to release their stream
    std::atomic<bool> keepStatuses{
        true};  ///< a flood turns this off (status lines, completions' peers): they would be most of the memory
    std::atomic<std::uint64_t> statusCount{0};
    std::uint16_t port = 0;
    TTrivialFTPServer server;

private:
    Fault faultFor(const std::string& name) {
        auto it = faults.find(name);
        return it == faults.end() ? Fault{} : it->second;
    }
};

}  // namespace tests
