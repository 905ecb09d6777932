// Stop/start storms and destruction while hundreds of transfers run: no
// deadlock, no crash, every stream released exactly once, every granted
// transfer's completion fired exactly once, and no thread or descriptor
// left behind.
#include <gtest/gtest.h>

#include <thread>

#include "Support.h"

using namespace reliability;
using namespace std::chrono_literals;

namespace {

/// Clients that transfer in a loop until told to stop: downloads and
/// uploads, lock-step and windowed, giving up quickly while the server is down.
class ClientCrowd {
public:
    ClientCrowd(asio::ip::udp::endpoint server, int count, std::size_t fileSize, std::chrono::milliseconds timeout) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, server, i, fileSize, timeout] {
                ClientOptions o;
                o.timeout = timeout;
                o.retries = 4;
                o.dally = 50ms;
                if (i % 2) o.options = {{"windowsize", "4"}, {"blksize", "1024"}};
                while (!stop_) {
                    Client c(server);
                    const auto r = (i % 4 == 3) ? c.put("up" + std::to_string(i), Pattern(fileSize, 1), o) : c.get("f", o);
                    (r.ok ? ok_ : failed_)++;
                }
            });
    }
    ~ClientCrowd() { join(); }
    void join() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int ok() const { return ok_; }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> ok_{0}, failed_{0};
    std::vector<std::thread> threads_;
};

struct Tally {
    std::atomic<int> completions{0}, successes{0};
};

/// The crowd's retransmission timeout on this build and this machine as it
/// is loaded now: a lone download of name, timed, sets it at many times the
/// round trip of one block, never below floor. A fixed timeout that suits
/// an idle machine has hundreds of clients give up on every transfer once
/// other work takes the cores; each transfer given up holds its server side
/// (a socket, a stream with a copy of the file) until its resends run out,
/// and at a 40 ms floor natively, six storms at once on a loaded machine
/// piled those up to 20,000 descriptors and 4.7 GB.
std::chrono::milliseconds CrowdTimeout(asio::ip::udp::endpoint server, const std::string& name, std::size_t blocks,
                                       std::chrono::milliseconds floor) {
    ClientOptions patient;
    patient.timeout = 1s;
    patient.dally = 0ms;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = Client(server).get(name, patient);
    const auto perBlock = (std::chrono::steady_clock::now() - t0) / std::max<std::size_t>(blocks, 1);
    EXPECT_TRUE(r.ok) << "a lone download failed: " << r.failure;
    return std::max(floor, std::chrono::duration_cast<std::chrono::milliseconds>(perBlock * 50));
}

TEST(reliability_Storm, StopStartStormsWhile200TransfersRun) {
    StartRuntimeThreads();
    const int threadsBefore = Threads();
    const int fdsBefore = OpenDescriptors();
    auto tally = std::make_shared<Tally>();
    std::shared_ptr<Ledger> ledger;
    std::chrono::steady_clock::duration longestStop{};
    int clientOk = 0;
    const int wanted = kUnderThreadSanitizer ? 10 : 50;
    {
        Engine e(kLossTuning);
        ledger = e.ledger;
        e.keepStatuses = false;
        // Long enough that the crowd's transfers overlap the stops (smaller
        // under ThreadSanitizer, which makes every block many times dearer).
        e.files["f"] = Pattern(kUnderThreadSanitizer ? 64 * 1024 : 1024 * 1024, 2);
        e.server.OnTransferComplete = [tally](TObject*, bool success, const TPeerInfo&, std::unique_ptr<TStream>, bool) {
            ++tally->completions;
            tally->successes += success;
        };
        e.start(PortOutsideEphemeralRange());  // restarts bind the same port, so clients keep finding it
        const auto timeout = CrowdTimeout(e.endpoint(), "f", e.files["f"].size() / 512 + 1, kUnderThreadSanitizer ? 300ms : 150ms);
        // The crowd's pace on this machine now: the time its first `wanted`
        // transfers take (its threads' start included) sets how long serving
        // may take to resume after the storms. The ceiling only keeps a
        // server that never serves from hanging the test.
        const auto warmStart = std::chrono::steady_clock::now();
        const int soloSuccesses = tally->successes;
        ClientCrowd crowd(e.endpoint(), 200, 200000, timeout);
        ASSERT_TRUE(Eventually([&] { return tally->successes >= soloSuccesses + wanted; }, 60s)) << "the crowd never got going";
        const auto warmUp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - warmStart);
        int mostInFlight = 0;
        const int cycles = kUnderThreadSanitizer ? 8 : 25;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            // Let transfers get under way before each stop.
            const int before = ledger->created;
            Eventually([&] { return ledger->created >= before + 50 && ledger->created - ledger->released >= 150; }, 3s);
            mostInFlight = std::max(mostInFlight, ledger->created - ledger->released);
            const auto t0 = std::chrono::steady_clock::now();
            e.server.SetActive(false);
            longestStop = std::max(longestStop, std::chrono::steady_clock::now() - t0);
            EXPECT_EQ(ledger->created, ledger->released) << "after stop " << cycle << " a stream is still held";
            EXPECT_EQ(tally->completions, ledger->created) << "after stop " << cycle;
            e.server.SetActive(true);
        }
        const int before = tally->successes;
        const auto resumeBudget = std::max<std::chrono::milliseconds>(30s, warmUp * 4);
        EXPECT_TRUE(Eventually([&] { return tally->successes >= before + wanted; }, resumeBudget))
            << "serving did not resume: " << tally->successes - before << " of " << wanted << " transfers in "
            << resumeBudget.count() << " ms (the first " << wanted << " took " << warmUp.count() << " ms)";
        crowd.join();
        clientOk = crowd.ok();
        e.server.SetActive(false);
        std::printf("[ figures  ] storm: up to %d transfers in flight when the server stopped; client timeout %lld ms, "
                    "first %d transfers in %lld ms\n",
                    mostInFlight, static_cast<long long>(timeout.count()), wanted, static_cast<long long>(warmUp.count()));
    }
    EXPECT_EQ(ledger->created, ledger->released);
    EXPECT_EQ(tally->completions, ledger->created) << "each granted transfer completes exactly once";
    EXPECT_GE(clientOk, 2 * wanted) << "transfers the clients saw succeed";
    EXPECT_TRUE(Eventually([&] { return Threads() <= threadsBefore; })) << Threads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fdsBefore; }))
        << OpenDescriptors() << " descriptors, " << fdsBefore << " before";
    std::printf("[ figures  ] storm: %d streams, %d transfers ok at the clients, longest stop %.1f ms\n",
                ledger->created.load(), clientOk,
                std::chrono::duration<double, std::milli>(longestStop).count());
}

TEST(reliability_Storm, DestroyingTheComponentWhileTransfersRun) {
    StartRuntimeThreads();
    const int threadsBefore = Threads();
    const int fdsBefore = OpenDescriptors();
    auto tally = std::make_shared<Tally>();
    std::shared_ptr<Ledger> ledger;
    for (int round = 0; round < 3; ++round) {
        auto e = std::make_unique<Engine>(kLossTuning);
        ledger = e->ledger;
        e->keepStatuses = false;
        e->files["f"] = Pattern(kUnderThreadSanitizer ? 256 * 1024 : 2 * 1024 * 1024, 3);  // long enough to be running when the component goes
        e->server.OnTransferComplete = [tally](TObject*, bool success, const TPeerInfo&, std::unique_ptr<TStream>, bool) {
            ++tally->completions;
            tally->successes += success;
        };
        e->start();
        ClientCrowd crowd(e->endpoint(), 60, 200000,
                          CrowdTimeout(e->endpoint(), "f", e->files["f"].size() / 512 + 1, kUnderThreadSanitizer ? 300ms : 150ms));
        ASSERT_TRUE(Eventually([&] { return ledger->created >= 40; }, 30s)) << ledger->created << " transfers started";
        const int completionsBefore = tally->completions;
        e.reset();  // the destructor stops the running server
        EXPECT_EQ(ledger->created, ledger->released) << "round " << round;
        crowd.join();
        (void)completionsBefore;
        EXPECT_EQ(tally->completions, ledger->created) << "round " << round;
        tally->completions = 0;
    }
    EXPECT_TRUE(Eventually([&] { return Threads() <= threadsBefore; })) << Threads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fdsBefore; }))
        << OpenDescriptors() << " descriptors, " << fdsBefore << " before";
}

}  // namespace
