// Transfers through a relay that loses, duplicates, reorders and delays
// datagrams: every byte arrives, every completion event fires once with
// success; at total loss the transfer ends after its bounded retries with a
// failed completion, and nothing stays open.
#include <gtest/gtest.h>

#include "Support.h"

using namespace reliability;
using namespace std::chrono_literals;

namespace {

struct LossCase {
    const char* name;
    bool upload;
    std::size_t size;
    std::vector<std::pair<std::string, std::string>> options;
    bool netascii = false;
};

/// Text with bare LFs and CRs, so netascii's pairs straddle blocks.
std::string TextFile(std::size_t size, unsigned seed) {
    std::string s = Pattern(size, seed);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] % 11 == 0) s[i] = '\n';
        else if (s[i] % 13 == 0) s[i] = '\r';
    return s;
}

/// LF -> CR LF, CR -> CR NUL (RFC 764), written here apart from the engine.
std::string ToNetascii(const std::string& local) {
    std::string wire;
    for (char c : local) {
        if (c == '\n') wire += "\r\n";
        else if (c == '\r') wire += std::string("\r\0", 2);
        else wire += c;
    }
    return wire;
}

const LossCase kCases[] = {
    {"download_lockstep", false, 40000, {}},
    {"download_lockstep_blksize", false, 120000, {{"blksize", "1428"}}},
    {"download_windowed", false, 300000, {{"blksize", "1024"}, {"windowsize", "8"}, {"tsize", "0"}}},
    {"download_exact_blocks", false, 512 * 40, {{"windowsize", "4"}}},
    // Granted 11 (what a default buffer holds), and never more in flight.
    {"download_pipelined", false, 1500000, {{"blksize", "16384"}, {"windowsize", "64"}}},
    {"upload_lockstep", true, 40000, {}},
    {"upload_lockstep_blksize", true, 120000, {{"blksize", "1428"}, {"tsize", "120000"}}},
    {"upload_windowed", true, 300000, {{"blksize", "1024"}, {"windowsize", "8"}}},
    {"upload_exact_blocks", true, 512 * 40, {{"windowsize", "4"}}},
    {"download_netascii_windowed", false, 30000, {{"windowsize", "4"}}, true},
    {"upload_netascii", true, 30000, {}, true},
};

class reliability_LossyTransfers : public ::testing::TestWithParam<double> {};

TEST_P(reliability_LossyTransfers, EveryByteArrivesAndEachCompletionFiresOnceWithSuccess) {
    const double loss = GetParam();
    Engine e(kLossTuning);
    // An upload's last ACK is answered by nothing: when it is lost, only the
    // client's resent last block, re-ACKed while the server dallies, saves
    // the transfer. At 20 % loss each way a resend and its ACK both pass two
    // times in three, so the dally must cover many of the client's 60 ms
    // resends: over 200 ms (three) one run in twenty lost an upload's end.
    e.server.Tuning().DallyMs = 1500;
    const auto content = [](std::size_t i) {
        return kCases[i].netascii ? TextFile(kCases[i].size, static_cast<unsigned>(i))
                                  : Pattern(kCases[i].size, static_cast<unsigned>(i));
    };
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        if (!kCases[i].upload) e.files[kCases[i].name] = content(i);
    e.start();
    const auto seed = TestSeed();
    std::mt19937_64 seeds(seed);
    Impairment odds;
    odds.drop = loss;
    odds.duplicate = 0.05;
    odds.reorder = 0.05;
    odds.delay = 0.1;
    odds.maxDelayMs = 5;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        Relay relay(e.endpoint(), seeds(), odds);
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(loss) + " loss, test seed " + std::to_string(seed) +
                     " (replay: TFTP_RELAY_SEED=" + std::to_string(seed) + ")");
        Client client(relay.endpoint());
        ClientOptions o;
        o.options = c.options;
        if (c.netascii) o.mode = "netascii";
        const std::string file = content(i);
        const std::string wire = c.netascii ? ToNetascii(file) : file;
        if (c.upload) {
            const auto r = client.put(c.name, wire, o);
            ASSERT_TRUE(r.ok) << r.failure << (r.error ? " ERROR " + r.error->message : "") << "\n" << relay.summary();
        } else {
            const auto r = client.get(c.name, o);
            ASSERT_TRUE(r.ok) << r.failure << (r.error ? " ERROR " + r.error->message : "") << "\n" << relay.summary();
            EXPECT_TRUE(r.data == wire) << "download differs; " << relay.summary();
        }
        ++expected;
        ASSERT_TRUE(e.waitCompletions(expected)) << relay.summary() << "\n" << e.statusText();
        if (c.upload) {
            EXPECT_TRUE(e.stored(c.name) == file) << "upload differs; " << relay.summary();
        }
    }
    e.server.SetActive(false);
    const auto all = e.completionList();
    EXPECT_EQ(all.size(), expected) << "one completion event per transfer, no more";
    for (const auto& c : all) EXPECT_TRUE(c.success) << e.statusText();
    EXPECT_EQ(e.ledger->created, e.ledger->released);
    EXPECT_EQ(e.ledger->commits, 5);
}

INSTANTIATE_TEST_SUITE_P(reliability, reliability_LossyTransfers, ::testing::Values(0.05, 0.20),
                         [](const auto& loss) { return loss.param < 0.1 ? "loss5" : "loss20"; });

// Total loss after the request: the server gives up after its retries, tells
// the completion handler, and holds nothing afterwards.
TEST(reliability_TotalLoss, EndsAfterBoundedRetriesWithAFailedCompletionAndNothingLeftOpen) {
    const int fdsBefore = OpenDescriptors();
    {
        Engine e(kLossTuning);
        e.files["f"] = Pattern(10000, 1);
        e.server.Tuning().MaxRetries = 3;
        e.start();
        const int fdsServing = OpenDescriptors();
        Impairment all;
        all.drop = 1.0;
        all.spareFirstReply = false;
        for (bool upload : {false, true}) {
            for (bool windowed : {false, true}) {
                Relay relay(e.endpoint(), TestSeed(), all);
                Client client(relay.endpoint());
                ClientOptions o;
                o.retries = 2;
                if (windowed) o.options = {{"windowsize", "4"}};
                const auto started = std::chrono::steady_clock::now();
                const auto r = upload ? client.put("u", Pattern(5000, 2), o) : client.get("f", o);
                EXPECT_FALSE(r.ok);
                const std::size_t n = e.completionList().size() + 1;
                ASSERT_TRUE(e.waitCompletions(n, 10s)) << "no completion event after total loss";
                // 25+50+100+100 ms of backoff and the first wait: well under the deadline.
                EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
                const auto c = e.completionList().back();
                EXPECT_FALSE(c.success);
                EXPECT_EQ(c.write, upload);
            }
        }
        EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fdsServing; }))
            << "transfer sockets left open: " << OpenDescriptors() << " > " << fdsServing;
        EXPECT_TRUE(Eventually([&] { return e.ledger->created == e.ledger->released; }));
        EXPECT_NE(e.statusText().find("tries"), std::string::npos) << e.statusText();
    }
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fdsBefore; }))
        << "descriptors left after the server went: " << OpenDescriptors() << " > " << fdsBefore;
}

}  // namespace
