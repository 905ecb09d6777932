// A burst of 20,000 requests on loopback: a legitimate transfer keeps
// working through it, every granted transfer ends and releases its stream,
// and memory comes back to about where it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "Support.h"

using namespace reliability;
using namespace std::chrono_literals;

namespace {

/// Sends count datagrams from 64 sockets as fast as the kernel takes them:
/// requests for missing files, requests that are granted and then
/// abandoned, uploads that never send data, and garbage. Every request is
/// distinct (an ignored option carries its number), as from a crowd of
/// machines: the server rightly treats a repeat of the same request from the
/// same port as a retransmission, which would make this no flood at all.
void Flood(asio::ip::udp::endpoint server, int count) {
    constexpr int senders = 4, socketsEach = 16;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            // Replies pile up unread, as a flooder's would.
            std::vector<std::unique_ptr<Client>> sockets;
            for (int k = 0; k < socketsEach; ++k) sockets.push_back(std::make_unique<Client>(server));
            for (int i = s; i < count; i += senders) {
                const std::string nonce = std::to_string(i);
                Bytes d;
                switch (i % 4) {
                case 0: d = RequestBytes(1, "missing", "octet", {{"x-flood", nonce}}); break;
                case 1: d = RequestBytes(1, "small", "octet", {{"blksize", "1024"}, {"x-flood", nonce}}); break;
                case 2: d = RequestBytes(2, "abandoned-upload", "octet", {{"x-flood", nonce}}); break;
                default: d = {0x00, 0x09, 'j', 'u', 'n', 'k'}; break;
                }
                sockets[static_cast<std::size_t>(i / senders) % socketsEach]->send(d);
            }
        });
    for (auto& t : threads) t.join();
}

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
    const std::string legit = Pattern(4 * 1024 * 1024, 12);
    e.files["legit"] = legit;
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

// One socket's 600 requests that never answer must not lock other clients
// out: an address holds at most Tuning().MaxTransfersPerClient transfers,
// its oldest unanswered one making room for the next, and another address
// is served throughout.
TEST(reliability_Flood, SixHundredStalledRequestsFromOneAddressLockNobodyOut) {
    EngineTuning dualStack = kLossTuning;
    dualStack.loopbackOnly = false;
    Engine e(dualStack);
    e.keepStatuses = false;
    e.server.Tuning().RetransmitTimeoutMs = 5000;  // each would wait 30 s and more for its client
    e.server.Tuning().MaxRetries = 5;
    e.files["other"] = Pattern(5000, 4);
    e.start();
    const int cap = e.server.Tuning().MaxTransfersPerClient;
    Client stalled(e.endpoint());
    int answered = 0;
    for (int i = 0; i < 600; ++i) {
        stalled.send(RequestBytes(2, "upload-" + std::to_string(i), "octet"));
        if (stalled.receive(2s)) ++answered;  // ACK 0, never followed by DATA
    }
    EXPECT_EQ(answered, 600) << "a request from the stalled address went unanswered";
    EXPECT_TRUE(Eventually([&] { return e.ledger->created - e.ledger->released <= cap; }, 10s))
        << e.ledger->created << " streams made, " << e.ledger->released << " released, cap " << cap;
    // Another address (IPv6 loopback, on the dual-stack listening socket)
    // is served at once.
    Client other(e.v6());
    const auto r = other.get("other");
    EXPECT_TRUE(r.ok) << r.failure;
}

}  // namespace
