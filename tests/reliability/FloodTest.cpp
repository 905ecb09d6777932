// A burst of 20,000 requests on loopback: a legitimate transfer keeps
// working through it, every granted transfer ends and releases its stream,
// and memory comes back to about where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <set>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support.h"
#include "tftp/RequestClaims.h"

#include <net/if.h>
#include <unistd.h>

using namespace reliability;
using namespace std::chrono_literals;

namespace {

/// Sends count datagrams from 64 sockets as fast as the kernel takes them:
/// requests for missing files, requests that are granted and then
/// abandoned, uploads that never send data, and garbage. Every request is
/// distinct (an ignored option carries its number), as from a crowd of
/// machines: the server rightly treats a repeat of the same request from the
/// same port as a retransmission, which would make this no flood at all.
/// Bare sockets, not Clients: a Client's 64 KiB receive buffer is the
/// test's memory that could stay resident after the burst (see
/// SharedFileStream), 4 MiB for 64 of them.
void Flood(asio::ip::udp::endpoint server, int count) {
    constexpr int senders = 4, socketsEach = 16;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            // Replies pile up unread, as a flooder's would.
            asio::io_context io;
            std::vector<asio::ip::udp::socket> sockets;
            for (int k = 0; k < socketsEach; ++k)
                sockets.emplace_back(io, asio::ip::udp::endpoint(server.protocol(), 0));
            for (int i = s; i < count; i += senders) {
                const std::string nonce = std::to_string(i);
                Bytes d;
                switch (i % 4) {
                case 0: d = RequestBytes(1, "missing", "octet", {{"x-flood", nonce}}); break;
                case 1: d = RequestBytes(1, "small", "octet", {{"blksize", "1024"}, {"x-flood", nonce}}); break;
                case 2: d = RequestBytes(2, "abandoned-upload", "octet", {{"x-flood", nonce}}); break;
                default: d = {0x00, 0x09, 'j', 'u', 'n', 'k'}; break;
                }
                sockets[static_cast<std::size_t>(i / senders) % socketsEach].send_to(asio::buffer(d), server);
            }
        });
    for (auto& t : threads) t.join();
}

/// The legitimate client's file, read in place. The test's own memory must
/// not stay resident after the burst, or the figure is not the engine's: a
/// block freed by a thread other than the main one returns to the top of
/// that thread's malloc arena, which malloc_trim leaves alone (glibc trims
/// only the main arena's top), and free gives it back only above the trim
/// threshold, which glibc raises to twice the largest block it unmapped:
/// after one 4 MiB copy of this file, 8 MiB. A copy for each download
/// (MemoryStream's), made and freed on an event thread, would be 4 MiB held
/// in such an arena. Counted in the ledger as the harness's streams are.
class SharedFileStream : public TStream {
public:
    /// Any thread.
    SharedFileStream(std::shared_ptr<const std::string> data, std::shared_ptr<Ledger> ledger)
        : data_(std::move(data)), ledger_(std::move(ledger)) {
        ++ledger_->created;
    }
    ~SharedFileStream() override { ++ledger_->released; }
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data_->size()) - pos_);
        if (n <= 0) return 0;
        std::memcpy(buffer, data_->data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { throw std::logic_error("a download's stream written"); }
    std::int64_t Size() override { return static_cast<std::int64_t>(data_->size()); }
    std::int64_t Position() override { return pos_; }
    void Seek(std::int64_t position) override { pos_ = position; }

private:
    std::shared_ptr<const std::string> data_;
    std::shared_ptr<Ledger> ledger_;
    std::int64_t pos_ = 0;
};

struct FloodFigures {
    long before = 0, peak = 0, after = 0;
    int peakThreads = 0, granted = 0;
    double seconds = 0;
};

/// Warms the engine up, measures VmRSS, floods it while a legitimate
/// client downloads a large file again and again, waits until every
/// transfer the flood got has ended, and measures again.
void RunFlood(Engine& e, FloodFigures& f) {
    e.keepStatuses = false;  // 40,000 status lines would be the flood's memory, not the engine's
    // Few enough resends that the flood's abandoned transfers end within a
    // second or so, enough that the legitimate client, stalled a moment on a
    // loaded machine, is not taken for one that went away (three, 275 ms of
    // silence, failed it under load).
    e.server.Tuning().MaxRetries = 12 * TimeScale();
    const auto legitFile = std::make_shared<const std::string>(Pattern(4 * 1024 * 1024, 12));
    const std::string& legit = *legitFile;
    e.server.OnReadFile = [&e, legitFile, harness = e.server.OnReadFile](
                              TObject* sender, String& name, const TPeerInfo& peer, bool& grant,
                              std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        if (name != "legit") return harness(sender, name, peer, grant, stream, freeOnComplete);
        stream = std::make_unique<SharedFileStream>(legitFile, e.ledger);
    };
    e.files["small"] = Pattern(3000, 13);
    e.start();
    // Warm up every path once, so the baseline includes what the first
    // transfers allocate for good (thread stacks, pools).
    for (int i = 0; i < 3; ++i) {
        Client c(e.endpoint());
        ASSERT_TRUE(c.get("legit", ClientOptions{"octet", {{"windowsize", "8"}, {"blksize", "1024"}}}).ok);
        ASSERT_TRUE(c.get("missing").error);
    }
    ASSERT_TRUE(e.waitCompletions(3));
    f.before = ResidentKiB();

    std::atomic<bool> flooding{true}, sampling{true};
    std::atomic<long> peak{f.before};
    std::atomic<int> peakThreads{Threads()};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), ResidentKiB());
            peakThreads = std::max(peakThreads.load(), Threads());
            std::this_thread::sleep_for(5ms);  // a sampling period, not a synchronisation
        }
    });
    std::thread legitimate([&] {
        // Through the whole burst: lock-step and windowed, each byte-exact.
        for (int i = 0; i < 2 || flooding; ++i) {
            Client c(e.endpoint());
            ClientOptions o;
            o.retries = 40;
            if (i % 2) o.options = {{"windowsize", "8"}, {"blksize", "1024"}};
            const auto r = c.get("legit", o);
            EXPECT_TRUE(r.ok) << "legitimate download " << i << " failed during the flood: " << r.failure
                              << (r.error ? " ERROR " + r.error->message : "");
            EXPECT_TRUE(r.data == legit) << "legitimate download " << i << " differs";
            if (i > 50) break;
        }
    });
    // The burst starts once the legitimate download is under way.
    const int granted = e.ledger->created;
    ASSERT_TRUE(Eventually([&] { return e.ledger->created > granted; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    Flood(e.endpoint(), 20000);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    flooding = false;
    legitimate.join();

    // Every transfer the flood got granted times out by itself.
    EXPECT_TRUE(Eventually([&] { return e.ledger->created == e.ledger->released; }, 30s))
        << e.ledger->created << " streams, " << e.ledger->released << " released";
    EXPECT_TRUE(Eventually([&] { return static_cast<int>(e.completionList().size()) == e.ledger->created.load(); }, 10s));
    sampling = false;
    sampler.join();
    f.after = ResidentKiB();
    f.peak = peak;
    f.peakThreads = peakThreads;
    f.granted = e.ledger->created;
    std::printf("[ figures  ] flood: 20000 datagrams in %.2f s, %d transfers granted, VmRSS %ld KiB before, "
                "%ld KiB peak, %ld KiB after; up to %d threads\n",
                f.seconds, f.granted, f.before, f.peak, f.after, f.peakThreads);
}

TEST(reliability_Flood, TwentyThousandRequestsALegitimateTransferKeepsWorkingAndEverythingEnds) {
    Engine e(kLossTuning);
    FloodFigures f;
    RunFlood(e, f);
    // And the server still serves.
    Client c(e.endpoint());
    EXPECT_TRUE(c.get("small").ok);
    e.server.SetActive(false);
    EXPECT_EQ(e.ledger->created, e.ledger->released);
}

TEST(reliability_Flood, MemoryReturnsToItsLevelBeforeTheBurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator quarantines freed memory and keeps shadow pages:
    // the process's resident size says nothing about the engine's there.
    GTEST_SKIP() << "resident memory is not the engine's under a sanitizer";
#endif
    Engine e(kLossTuning);
    FloodFigures f;
    RunFlood(e, f);
    // What may stay is allocator slack, not memory per request: 20,000
    // requests keeping even 1 KiB each would be 20 MB.
    EXPECT_LT(f.after, f.before + 8 * 1024) << "VmRSS before " << f.before << " KiB, after " << f.after << " KiB";
}

// Event threads held up (a blocking handler) while a flood arrives: the
// listening thread queues at most Tuning().MaxQueuedDatagrams and drops the
// rest, says how many, and serving goes on once the handlers return.
TEST(reliability_Flood, TheListeningQueueIsBoundedAndWhatItDropsIsCounted) {
    // The handlers' gate outlives the server: event threads still wake from
    // it, or reach it with a queued datagram, while the server stops.
    std::promise<void> letGo;
    auto released = letGo.get_future().share();
    std::atomic<int> handled{0};
    Engine e(kLossTuning);
    e.files["after"] = "served";
    e.server.Tuning().MaxQueuedDatagrams = 32;
    e.server.OnUDPRead = [&](TObject*, std::span<const std::uint8_t>, const TSocketBinding&) {
        ++handled;
        released.wait();
    };
    // And it opens before the server stops, whatever ends the test, so the
    // stop does not wait for handlers held for ever.
    bool open = false;
    const auto openGate = [&] {
        if (!open) letGo.set_value();
        open = true;
    };
    struct OpenOnExit {
        std::function<void()> open;
        ~OpenOnExit() { open(); }
    } openOnExit{openGate};
    e.start();
    Client flood(e.endpoint());
    for (int i = 0; i < 3000; ++i) flood.send(AckBytes(static_cast<std::uint16_t>(i)));
    // Released once the listening thread has taken the whole flood from the
    // socket (the kernel's receive queue of the port is empty), so what the
    // handlers see after is only what was queued.
    const auto receiveQueue = [&] {
        std::ifstream udp("/proc/net/udp");
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", e.port);
        for (std::string line; std::getline(udp, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
                return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
        return 0ul;
    };
    ASSERT_TRUE(Eventually([&] { return receiveQueue() == 0; }, 10s)) << "the listening thread left the flood unread";
    openGate();
    ASSERT_TRUE(e.waitStatus(tsInfo, "Dropped ")) << e.statusText();
    Client c(e.endpoint());
    const auto r = c.get("after");
    ASSERT_TRUE(r.ok) << r.failure;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(e.mutex);
        for (const auto& [code, text] : e.statuses)
            if (text.rfind("Dropped ", 0) == 0) dropped += std::stoull(text.substr(8));
    }
    // Handled: the queue's 32, one a blocked event thread (the pool grows
    // to 256 while handlers block) and the download's request; the rest
    // were dropped unread (or lost in the kernel's buffer), not queued.
    EXPECT_LE(handled.load(), 32 + 256 + 1) << "more datagrams handled than the queue holds";
    EXPECT_GT(dropped, 0u) << e.statusText();
    EXPECT_LE(dropped + static_cast<std::uint64_t>(handled.load()), 3001u) << "a datagram counted twice";
    std::printf("[ figures  ] 3000 datagrams while the handlers were held: %d handled, %llu dropped\n",
                handled.load(), static_cast<unsigned long long>(dropped));
}

/// true when this process has a network namespace of its own (the test
/// runner's own-network.sh), where loopback may be given addresses: root,
/// and loopback the only interface, which no shared namespace is.
bool OwnNetworkNamespace() {
    if (::geteuid() != 0) return false;
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return false;
    bool onlyLoopback = true;
    for (const struct if_nameindex* i = names; i->if_index != 0; ++i)
        if (std::string(i->if_name) != "lo") onlyLoopback = false;
    ::if_freenameindex(names);
    return onlyLoopback;
}

/// The first `count` addresses of an IPv6 /64 put on loopback, in this
/// process's own namespace; nothing when they cannot be.
std::optional<std::vector<std::string>> LocalV6Addresses(int count) {
    if (!OwnNetworkNamespace()) return std::nullopt;
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i) {
        const std::string a = "fd00:7f:0:64::" + std::to_string(100 + i);
        const std::string add = "ip -6 addr replace " + a + "/64 dev lo nodad 2>/dev/null";
        if (std::system(add.c_str()) != 0) return std::nullopt;
        addresses.push_back(a);
    }
    return addresses;
}

/// 600 requests that never answer, from the sources of a row, must not
/// lock other clients out: a source holds at most
/// Tuning().MaxUnheardPerSource unheard transfers (the rest wait in the
/// queue, none ends a transfer that has not been silent for long), the
/// memory the transfers hold stays within the budget, and a client from
/// another address is served at once. With the program's default tuning.
struct StalledRow {
    const char* name;
    std::vector<std::string> sources;  ///< the stalled requests' addresses, round robin
    std::string other;                 ///< the client that must be served
};

void StalledRequestsLockNobodyOut(const StalledRow& row) {
    EngineTuning defaults;  // the program's own
    defaults.recordDatagrams = false;
    Engine e(defaults);
    e.keepStatuses = false;
    // Downloads that ask for the largest window: each one would hold the
    // most memory once its client answered.
    e.files["big"] = Pattern(1 << 20, 3);  // a copy per request in the test's streams
    e.files["other"] = Pattern(5000, 4);
    e.start();
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> stalled;
    std::set<std::string> distinct;
    for (int i = 0; i < 600; ++i) {
        const auto from = asio::ip::make_address(row.sources[static_cast<std::size_t>(i) % row.sources.size()]);
        auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(from, 0));
        const auto request = RequestBytes(1, "big", "octet", {{"blksize", "1468"}, {"windowsize", "64"}});
        s->send_to(asio::buffer(request), asio::ip::udp::endpoint(from, e.port));
        stalled.push_back(std::move(s));
    }
    const auto bound = static_cast<std::size_t>(e.server.Tuning().MaxUnheardPerSource);
    std::set<std::string> sources;
    for (const auto& a : row.sources) sources.insert(tftp::SourceOf(asio::ip::make_address(a)));
    const std::size_t granted = std::min<std::size_t>(600, bound * sources.size());
    // Every request is either granted or waiting.
    ASSERT_TRUE(Eventually([&] {
        const auto l = e.server.Load();
        return l.transfers == granted && l.queued + l.transfers + l.queueDropped == 600;
    }, 10s)) << "transfers " << e.server.Load().transfers << ", queued " << e.server.Load().queued << ", granted "
             << e.ledger->created;
    const auto load = e.server.Load();
    EXPECT_EQ(load.unheard, granted);
    EXPECT_LE(load.memoryBytes, load.maxMemoryBytes);
    EXPECT_EQ(e.ledger->released.load(), 0) << "a transfer ended to make room though it was not silent for long";
    const auto started = std::chrono::steady_clock::now();
    Client other({asio::ip::make_address(row.other), e.port});
    // The client waits as long as the bound below allows, so a slow build
    // fails on the bound, with the time it took, not on the client's own
    // 2.4 s of retries.
    ClientOptions patient;
    patient.retries = 40 * TimeScale();
    const auto r = other.get("other", patient);
    EXPECT_TRUE(r.ok) << r.failure;
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(2s)) << "the other client was kept waiting";
    EXPECT_LE(e.server.Load().memoryBytes, e.server.Load().maxMemoryBytes);
    std::printf("[ figures  ] %s: %zu transfers, %zu queued, %.1f MiB of %.0f MiB granted\n", row.name, load.transfers,
                load.queued, load.memoryBytes / 1048576.0, load.maxMemoryBytes / 1048576.0);
}

TEST(reliability_Flood, SixHundredStalledRequestsLockNobodyOut) {
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i) sixteen.push_back("127.0.1." + std::to_string(i));
    std::vector<StalledRow> rows = {
        {"one address", {"127.0.1.1"}, "127.0.2.1"},
        {"16 addresses", sixteen, "127.0.2.1"},
    };
    if (const auto inPrefix = LocalV6Addresses(16))
        rows.push_back({"16 addresses of one IPv6 /64", *inPrefix, "::1"});
    else
        std::printf("[ skipped  ] the IPv6 /64 row: no network namespace of our own to put a /64 on loopback in\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StalledRequestsLockNobodyOut(row);
    }
}

// The many-address hold: 16 addresses x 64 downloads, each asking for a LAN
// window (blksize 1468, windowsize 64) and answering its OACK, then held (an
// ACK every few seconds keeps such a transfer alive). Every one is admitted,
// none refused, and what the transfers are granted (the most each ring may
// grow to) stays within the memory budget: the later ones get smaller
// windows. With the program's default tuning. (Resident memory under this
// hold is bench/hold.py's figure.)
TEST(reliability_Flood, SixteenAddressesHoldingSixtyFourDownloadsEachStayWithinTheMemoryBudget) {
    EngineTuning defaults;
    defaults.recordDatagrams = false;
    // Retries enough that the first transfers held are still waiting when
    // the last OACK is answered: under a sanitizer on two loaded cores the
    // 1,024 handshakes take half a minute, longer than five resends last.
    defaults.maxRetries = 12 * TimeScale();
    Engine e(defaults);
    e.keepStatuses = false;
    // Large enough that no transfer ends while held; each request gets its
    // own copy in the test's streams, so not larger.
    e.files["big"] = Pattern(1 << 20, 6);
    e.start();
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> held;
    const auto request = RequestBytes(1, "big", "octet", {{"blksize", "1468"}, {"windowsize", "64"}});
    for (int a = 1; a <= 16; ++a)
        for (int i = 0; i < 64; ++i) {
            const auto from = asio::ip::make_address("127.0.3." + std::to_string(a));
            auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(from, 0));
            s->non_blocking(true);
            s->send_to(asio::buffer(request), asio::ip::udp::endpoint(from, e.port));
            held.push_back(std::move(s));
        }
    // Each OACK answered with ACK 0: heard from, the transfer sends its first
    // window and waits.
    std::vector<bool> answered(held.size());
    std::size_t oacks = 0, refusals = 0;
    Bytes buffer(65536);
    ASSERT_TRUE(Eventually([&] {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (answered[i]) continue;
            asio::ip::udp::endpoint tid;
            asio::error_code ec;
            const auto n = held[i]->receive_from(asio::buffer(buffer), tid, 0, ec);
            if (ec || n < 2) continue;
            answered[i] = true;
            const Bytes d(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            if (OpcodeOf(d) == 6) {
                ++oacks;
                held[i]->send_to(asio::buffer(AckBytes(0)), tid);
            } else {
                ++refusals;
            }
        }
        return oacks + refusals == held.size();
    }, 30s)) << oacks << " OACKs, " << refusals << " refusals";
    EXPECT_EQ(refusals, 0u);
    ASSERT_TRUE(Eventually([&] { return e.server.Load().unheard == 0; }, 10s));
    const auto load = e.server.Load();
    EXPECT_EQ(load.transfers, held.size());
    EXPECT_EQ(load.queued, 0u);
    EXPECT_LE(load.memoryBytes, load.maxMemoryBytes);
    std::printf("[ figures  ] hold: %zu transfers granted %.1f MiB of %.0f MiB\n", load.transfers,
                load.memoryBytes / 1048576.0, load.maxMemoryBytes / 1048576.0);
}

}  // namespace
