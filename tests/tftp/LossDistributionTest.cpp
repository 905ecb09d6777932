// Transfers through a seeded lossy network in simulated time: our sender
// against our receiver (as the client of a download, and as the server of
// an upload), both with their own timers, over many seeds. Not one run but
// the distribution: every transfer ends with every byte, none takes more
// than a stated multiple of the median, and the sender never has more
// blocks unacknowledged than the window granted. Time is simulated, so the
// bound is on the protocol, not on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"

using namespace tftp;
using namespace tests;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

/// Two ends joined by a link that delays every datagram and drops a seeded
/// fraction each way; each end's port has its own timer. The test's thread.
class Network {
public:
    class End : public TransferPort {
    public:
        End(Network& net, int side) : net_(net), side_(side) {}
        void send(std::span<const std::uint8_t> d) override { net_.carry(side_, {d.begin(), d.end()}); }
        void sendMany(std::span<const Datagram> ds) override {
            for (const auto& d : ds) {
                std::vector<std::uint8_t> whole(d.head.begin(), d.head.end());
                whole.insert(whole.end(), d.body.begin(), d.body.end());
                net_.carry(side_, std::move(whole));
            }
        }
        void armTimer(std::chrono::microseconds after) override { deadline = net_.clock + after; }
        void cancelTimer() override { deadline.reset(); }
        Clock::time_point now() const override { return net_.clock; }

        std::optional<Clock::time_point> deadline;
        std::function<void(std::span<const std::uint8_t>)> deliver;  ///< a datagram arrived
        std::function<void()> timer;                                  ///< the armed timer expired

    private:
        Network& net_;
        int side_;
    };

    Network(double loss, unsigned seed) : lose_(loss), random_(seed) {}

    /// The receiving end answers late now and then without losing
    /// anything: each datagram it sends is held, with probability share,
    /// for a uniform 1 ms to upTo, and the ones after it queue behind it (a
    /// firmware that polls its NIC on a timer tick, a virtual machine
    /// waiting for a CPU).
    void answerLate(double share, milliseconds upTo) {
        lateShare_ = share;
        late_ = std::bernoulli_distribution(share);
        lateBy_ = std::uniform_int_distribution<std::int64_t>(1000, microseconds(upTo).count());
    }

    /// Runs until done() or nothing is left to happen, or until `limit`
    /// of simulated time has passed.
    void run(const std::function<bool()>& done, Clock::duration limit) {
        const auto end = clock + limit;
        while (!done() && clock < end) {
            std::optional<Clock::time_point> next;
            if (!inTransit_.empty()) next = inTransit_.begin()->first;
            for (auto* e : {&ends[0], &ends[1]})
                if (e->deadline && (!next || *e->deadline < *next)) next = e->deadline;
            if (!next) return;
            clock = std::max(clock, *next);
            if (!inTransit_.empty() && inTransit_.begin()->first <= clock) {
                auto node = inTransit_.extract(inTransit_.begin());
                const auto& [to, d] = node.mapped();
                if (to == dataSide) watchAck(d);
                ends[to].deliver(d);
                continue;
            }
            for (auto* e : {&ends[0], &ends[1]}) {
                if (e->deadline && *e->deadline <= clock) {
                    e->deadline.reset();
                    e->timer();
                    break;
                }
            }
        }
    }

    Clock::time_point clock{std::chrono::hours(1)};
    int dataSide = 0;              ///< the end that sends DATA
    std::uint64_t mostInFlight = 0;  ///< the most blocks it had sent beyond the last ACK it heard
    std::optional<Clock::time_point> firstData;  ///< when the first DATA went
    End ends[2] = {End(*this, 0), End(*this, 1)};
    /// Each datagram holds the link this long after the one before it (a
    /// window leaves as a train, about 1 Gbit/s for 1468-byte blocks).
    static constexpr microseconds kSpacing{12};
    static constexpr microseconds kLatency{250};

private:
    // Block numbers as 64-bit sequence numbers, from the last ACK heard.
    void watchSent(std::span<const std::uint8_t> d) {
        const auto decoded = Decode(d);
        const auto* p = std::get_if<Packet>(&decoded);
        const auto* data = p ? std::get_if<Data>(p) : nullptr;
        if (data == nullptr) return;
        if (!firstData) firstData = clock;
        const std::uint16_t ahead = static_cast<std::uint16_t>(data->block - static_cast<std::uint16_t>(acked_));
        if (ahead < 0x8000) mostInFlight = std::max<std::uint64_t>(mostInFlight, ahead);
    }
    void watchAck(std::span<const std::uint8_t> d) {
        const auto decoded = Decode(d);
        const auto* p = std::get_if<Packet>(&decoded);
        const auto* ack = p ? std::get_if<Ack>(p) : nullptr;
        if (ack == nullptr) return;
        const std::uint16_t ahead = static_cast<std::uint16_t>(ack->block - static_cast<std::uint16_t>(acked_));
        if (ahead < 0x8000) acked_ += ahead;
    }

    std::uint64_t acked_ = 0;
    void carry(int from, std::vector<std::uint8_t> d) {
        if (from == dataSide) watchSent(d);
        if (lose_(random_)) return;
        auto& free = linkFree_[from];
        free = std::max(free, clock) + kSpacing;
        if (from != dataSide && lateShare_ > 0 && late_(random_)) free += microseconds(lateBy_(random_));
        inTransit_.emplace(free + kLatency, std::make_pair(1 - from, std::move(d)));
    }

    std::bernoulli_distribution lose_;
    std::mt19937 random_;
    double lateShare_ = 0;  ///< 0: no draw, so the seeds lose what they always lost
    std::bernoulli_distribution late_{0};
    std::uniform_int_distribution<std::int64_t> lateBy_{0, 0};
    Clock::time_point linkFree_[2] = {};
    std::multimap<Clock::time_point, std::pair<int, std::vector<std::uint8_t>>> inTransit_;
};

struct Run {
    bool delivered = false;  ///< the receiving end had every byte, in order
    bool finished = false;   ///< the sending end heard the last ACK
    double seconds = 0;      ///< simulated time from the first DATA until the receiving end had every byte
    std::uint64_t mostInFlight = 0;
    std::uint64_t blocks = 0;       ///< DATA blocks the sending end had acknowledged
    std::uint64_t retransmits = 0;  ///< and the ones it sent again
};

constexpr std::uint16_t kBlock = 1468;
constexpr std::size_t kFile = 256 * 1024 + 100;

struct Case {
    const char* name;
    bool upload;
    std::uint16_t window;  ///< 1: lock-step
    double loss;           ///< each way
    double lateShare = 0;  ///< see Network::answerLate
    milliseconds lateUpTo{0};
    std::size_t file = kFile;
    bool answersEveryCopy = false;  ///< the downloading client ACKs each copy of a block it had (OVMF, U-Boot)
};

/// One transfer. The server end answers a request that asked for blksize,
/// windowsize and timeout 1 (as clients in the field do); the client's own
/// timeout is 0.3 s and never backs off, its wait bounded at 150 s.
Run Simulate(const Case& setup, unsigned seed) {
    Network net(setup.loss, seed);
    if (setup.lateShare > 0) net.answerLate(setup.lateShare, setup.lateUpTo);
    const std::string content = Pattern(setup.file, seed);
    std::vector<Option> asked = {{"blksize", std::to_string(kBlock)}, {"timeout", "1"}};
    if (setup.window > 1) asked.push_back({"windowsize", std::to_string(setup.window)});
    const Negotiation server{asked, {kBlock, setup.window, 1, -1}};
    const Negotiation client{{}, {kBlock, setup.window, 0, -1}};
    Timing serverTiming;  // the program's defaults
    serverTiming.dally = std::chrono::seconds(60);
    Timing clientTiming;
    clientTiming.initial = clientTiming.ceiling = milliseconds(300);
    clientTiming.maxRetries = 50;
    clientTiming.maxWait = std::chrono::seconds(150);
    clientTiming.dally = std::chrono::seconds(60);

    MemoryStream source(content), sink;
    auto& serverEnd = net.ends[0];
    auto& clientEnd = net.ends[1];
    net.dataSide = setup.upload ? 1 : 0;
    std::unique_ptr<tftp::Transfer> sender, receiver;
    if (setup.upload) {
        receiver = std::make_unique<Receiver>(serverEnd, sink, Mode::Octet, server, serverTiming);
        sender = std::make_unique<Sender>(clientEnd, source, Mode::Octet, client, clientTiming);
    } else {
        sender = std::make_unique<Sender>(serverEnd, source, Mode::Octet, server, serverTiming);
        receiver = std::make_unique<Receiver>(clientEnd, sink, Mode::Octet, client, clientTiming);
    }
    auto& serverSide = setup.upload ? *receiver : *sender;
    auto& clientSide = setup.upload ? *sender : *receiver;
    bool clientStarted = false;
    serverEnd.timer = [&] { serverSide.onTimer(); };
    clientEnd.timer = [&] { clientSide.onTimer(); };
    serverEnd.deliver = [&](std::span<const std::uint8_t> d) { serverSide.onDatagram(d); };
    std::uint16_t inOrder = 0;  // a download's last block received in order, as the client has it
    clientEnd.deliver = [&](std::span<const std::uint8_t> d) {
        if (PeekOpcode(d) == Wire(Opcode::Data) && !setup.upload && setup.answersEveryCopy) {
            // A copy of a block it already had: answered with the ACK of
            // its last block in order, as OVMF and U-Boot do.
            const auto block = std::get<Data>(std::get<Packet>(Decode(d))).block;
            if (static_cast<std::uint16_t>(inOrder - block) < 0x8000) {
                std::vector<std::uint8_t> ack;
                EncodeAck(ack, inOrder);
                return clientEnd.send(ack);
            }
            if (block == static_cast<std::uint16_t>(inOrder + 1)) inOrder = block;
        }
        if (PeekOpcode(d) != Wire(Opcode::Oack)) return clientSide.onDatagram(d);
        // The client's transfer starts with its answer to the OACK (a
        // download's ACK 0, an upload's DATA 1); a repeated OACK gets ACK 0
        // again, and a running upload ignores it (its own timer resends).
        if (!clientStarted) {
            clientStarted = true;
            clientSide.start();
        } else if (!setup.upload) {
            std::vector<std::uint8_t> ack;
            EncodeAck(ack, 0);
            clientEnd.send(ack);
        }
    };
    serverSide.start();
    Run run;
    net.run(
        [&] {
            if (!run.delivered && receiver->result().outcome == Outcome::Completed) {
                run.delivered = true;
                run.seconds = std::chrono::duration<double>(net.clock - *net.firstData).count();
            }
            return sender->phase() != Phase::Running && receiver->phase() != Phase::Running;
        },
        std::chrono::seconds(600));
    run.finished = sender->result().outcome == Outcome::Completed;
    run.delivered = run.delivered && sink.data() == content;
    run.mostInFlight = net.mostInFlight;
    run.blocks = sender->result().blocks;
    run.retransmits = sender->result().retransmits;
    return run;
}

// Every transfer ends whole, and none takes longer than ten times the
// median of its kind plus two first timeouts (2 s: the OACK's and the first
// block's, waited for before anything can be timed): loss recovery has no
// mode far slower than the rest (a gap is answered at once, the estimate is
// seeded by the first exchange that can be timed and starts over when it
// was inflated by a receiver's own repeat). Timed from the first DATA.
TEST(tftp_LossDistribution, EveryTransferFinishesWithinAFewTimesTheMedian) {
    constexpr unsigned kSeeds = 200;
    constexpr double kTimesMedian = 10.0;
    constexpr double kFirstTimeouts = 2.0;  // s
    const Case cases[] = {
        {"download, lock-step, 5 %", false, 1, 0.05},   {"download, lock-step, 20 %", false, 1, 0.20},
        {"download, window 8, 5 %", false, 8, 0.05},    {"download, window 8, 20 %", false, 8, 0.20},
        {"upload, lock-step, 5 %", true, 1, 0.05},      {"upload, lock-step, 20 %", true, 1, 0.20},
        {"upload, window 8, 5 %", true, 8, 0.05},       {"upload, window 8, 20 %", true, 8, 0.20},
    };
    for (const auto& setup : cases) {
        std::vector<double> times;
        for (unsigned seed = 1; seed <= kSeeds; ++seed) {
            const auto r = Simulate(setup, seed);
            EXPECT_TRUE(r.delivered) << setup.name << ", seed " << seed << ": not every byte arrived";
            EXPECT_TRUE(r.finished) << setup.name << ", seed " << seed << ": the last ACK never reached the sender";
            EXPECT_LE(r.mostInFlight, setup.window) << setup.name << ", seed " << seed << ": beyond the granted window";
            if (r.delivered) times.push_back(r.seconds);
        }
        ASSERT_FALSE(times.empty()) << setup.name;
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const double p99 = times[times.size() * 99 / 100];
        RecordProperty(setup.name, std::to_string(median) + " s median, " + std::to_string(p99) + " p99, " +
                                       std::to_string(times.back()) + " max");
        EXPECT_LE(times.back(), kTimesMedian * median + kFirstTimeouts)
            << setup.name << ": median " << median << " s, p99 " << p99 << " s, slowest " << times.back() << " s";
    }
}

// A receiver that answers late now and then but loses nothing (a boot
// storm: OVMF answers a window either at once or at its next 10 ms tick,
// and answers every copy it already had; iPXE in a virtual machine stalls
// for tens of milliseconds while the host runs others): the sender waits
// for the slow answers that recur, and a late answer it proved (more
// answers than copies sent again) raises its floor, instead of resending
// under every one. Each needless resend is a duplicate the receiver must
// answer too. Counted over the seeds; a window's start, before anything
// proved the receiver slow, costs a few windows (the looser bound).
TEST(tftp_LossDistribution, AReceiverThatAnswersLateButLosesNothingIsSeldomSentABlockTwice) {
    constexpr unsigned kSeeds = 20;
    constexpr std::size_t k2MiB = 2 * 1024 * 1024;
    struct Row {
        Case setup;
        unsigned mostResentPercent;
    } rows[] = {
        {{"window 4, one answer in 20 up to 10 ms late, every copy answered", false, 4, 0, 0.05, milliseconds(10),
          k2MiB, true},
         1},
        {{"window 4, a third of the answers up to 10 ms late, every copy answered", false, 4, 0, 1.0 / 3,
          milliseconds(10), k2MiB, true},
         4},
        {{"window 8, one answer in ten up to 10 ms late, every copy answered", false, 8, 0, 0.1, milliseconds(10),
          k2MiB, true},
         4},
        {{"lock-step, one answer in 20 up to 40 ms late", false, 1, 0, 0.05, milliseconds(40), k2MiB}, 1},
        {{"lock-step, one answer in 200 up to 40 ms late", false, 1, 0, 0.005, milliseconds(40), k2MiB}, 1},
    };
    for (const auto& [setup, mostResentPercent] : rows) {
        std::uint64_t blocks = 0, resent = 0;
        for (unsigned seed = 1; seed <= kSeeds; ++seed) {
            const auto r = Simulate(setup, seed);
            EXPECT_TRUE(r.delivered) << setup.name << ", seed " << seed << ": not every byte arrived";
            EXPECT_TRUE(r.finished) << setup.name << ", seed " << seed;
            EXPECT_LE(r.mostInFlight, setup.window) << setup.name << ", seed " << seed << ": beyond the granted window";
            blocks += r.blocks;
            resent += r.retransmits;
        }
        RecordProperty(setup.name, std::to_string(resent) + " of " + std::to_string(blocks) + " blocks resent");
        EXPECT_LE(100 * resent, mostResentPercent * blocks)
            << setup.name << ": " << resent << " of " << blocks << " blocks resent";
    }
}

}  // namespace
