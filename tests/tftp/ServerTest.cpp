// The component over loopback: real sockets, the in-test client, and
// in-memory streams whose releases are counted.
#include <algorithm>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/ip/udp.hpp>

#include "tests/support/Client.h"
#include "tests/support/Engine.h"
#include "tests/support/Loopback.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tests/support/Relay.h"
#include "tftp/HandlerPool.h"
#include "tftp/Packet.h"
#include "tftp/RequestClaims.h"
#include "tftp/TrivialFTPServer.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace tftp;
using namespace tests;
using namespace std::chrono_literals;
using asio::ip::udp;

namespace {

/// The in-test client here waits longer than the engine's short timers and
/// leaves right after a download's last ACK.
ClientOptions Defaults() {
    ClientOptions o;
    o.timeout = 300ms;
    o.retries = 8;
    o.dally = 0ms;
    return o;
}

ClientOptions With(Options options) {
    ClientOptions o = Defaults();
    o.options = std::move(options);
    return o;
}

TEST(tftp_Server, LockStepDownloadsAndUploadsSweepSizes) {
    Engine h;
    const std::size_t sizes[] = {0, 1, 511, 512, 513, 1024, 5000};
    for (auto n : sizes) h.files["f" + std::to_string(n)] = Pattern(n, static_cast<unsigned>(n));
    h.start();
    for (auto n : sizes) {
        Client c(h.v4(), Defaults());
        const auto r = c.get("f" + std::to_string(n));
        ASSERT_TRUE(r.ok) << n << " " << r.failure;
        EXPECT_EQ(r.data, Pattern(n, static_cast<unsigned>(n))) << n;
        EXPECT_FALSE(r.gotOack) << "no options asked, no OACK";
        const auto u = c.put("up" + std::to_string(n), Pattern(n, 3));
        ASSERT_TRUE(u.ok) << n << " " << u.failure;
    }
    ASSERT_TRUE(h.waitCompletions(2 * std::size(sizes)));
    h.server.SetActive(false);
    EXPECT_EQ(h.ledger->created, h.ledger->released);
    const auto stored = h.committed();
    ASSERT_EQ(stored.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(stored[i], Pattern(sizes[i], 3));
    const auto clientIp = Client(h.v4()).local().address().to_string();
    for (const auto& c : h.completions) {
        EXPECT_TRUE(c.success);
        EXPECT_EQ(c.peer.PeerIP, clientIp);
        EXPECT_EQ(c.hadStream, !c.write) << "uploads asked the component to free their stream";
    }
}

TEST(tftp_Server, OptionsAndWindowsBothWays) {
    Engine h;
    h.files["big"] = Pattern(300000, 9);
    h.start();
    Client c(h.v4(), Defaults());
    const auto r = c.get("big", With({{"blksize", "1400"}, {"tsize", "0"}, {"windowsize", "8"}, {"timeout", "3"},
                                      {"unknown", "x"}}));
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.data, h.files["big"]);
    EXPECT_EQ(r.oack, (Options{{"blksize", "1400"}, {"tsize", "300000"}, {"windowsize", "8"}, {"timeout", "3"}}));

    const auto u = c.put("upload", Pattern(200000, 4), With({{"BLKSIZE", "1000"}, {"tsize", "200000"}, {"windowsize", "16"}}));
    ASSERT_TRUE(u.ok) << u.failure;
    EXPECT_EQ(u.oack, (Options{{"BLKSIZE", "1000"}, {"tsize", "200000"}, {"windowsize", "16"}}));
    ASSERT_TRUE(h.waitCompletions(2));
    EXPECT_EQ(h.committed().at(0), Pattern(200000, 4));
    // Loopback's MTU allows the largest block of all.
    Client big(h.v4(), Defaults());
    const auto m = big.get("big", With({{"blksize", "65464"}}));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.oack, (Options{{"blksize", "65464"}}));
    EXPECT_TRUE(h.waitStatus(tsRequest, "granted blksize=1400 tsize=300000 windowsize=8 timeout=3")) << h.statusText();
    EXPECT_TRUE(h.waitStatus(tsComplete, "300000 bytes")) << h.statusText();
}

TEST(tftp_Server, BlockNumbersRollOverBothWays) {
    Engine h;
    const std::string file = Pattern(8 * 65536 + 5, 1);  // 65537 blocks of 8
    h.files["wrap"] = file;
    h.start();
    Client c(h.v4(), Defaults());
    const auto r = c.get("wrap", With({{"blksize", "8"}, {"windowsize", "32"}}));
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.data, file);
    const auto u = c.put("wrap-up", file, With({{"blksize", "8"}, {"windowsize", "32"}}));
    ASSERT_TRUE(u.ok) << u.failure;
    ASSERT_TRUE(h.waitCompletions(2));
    EXPECT_EQ(h.committed().at(0), file);
}

TEST(tftp_Server, NetasciiBothWays) {
    using namespace std::string_literals;
    Engine h;
    h.files["text"] = "line one\nline two\r\nbare\rend\n";
    h.start();
    Client c(h.v4(), Defaults());
    ClientOptions o = Defaults();
    o.mode = "NETASCII";
    const auto r = c.get("text", o);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, "line one\r\nline two\r\0\r\nbare\r\0end\r\n"s);
    const auto u = c.put("text-up", std::string("a\r\nb\r\0c", 7), o);
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(h.waitCompletions(2));
    EXPECT_EQ(h.committed().at(0), "a\nb\rc");
}

TEST(tftp_Server, SurvivesLossDuplicationAndReordering) {
    Engine h;
    h.files["lossy"] = Pattern(40000, 5);
    // The client below resends after 100 ms: an upload's socket must dally
    // longer than that, or a lost final ACK is never answered (the client
    // sends no timeout option that would lengthen the dally by itself).
    h.server.Tuning().DallyMs = 1000;
    h.start();
    struct Case {
        unsigned seed;
        Options options;
    } cases[] = {
        {1, {}},
        {2, {{"blksize", "1024"}, {"windowsize", "8"}}},
        {3, {{"blksize", "512"}, {"windowsize", "4"}}},
    };
    // Any datagram after the request: 5 % lost, 5 % twice, 5 % out of order.
    Impairment odds;
    odds.drop = odds.duplicate = odds.reorder = 0.05;
    odds.spareFirstReply = false;
    std::size_t done = 0;
    for (const auto& k : cases) {
        Relay relayDown(h.v4(), k.seed, odds);
        Client c(relayDown.endpoint(), Defaults());
        ClientOptions o = With(k.options);
        o.timeout = 100ms;
        o.retries = 20;
        const auto r = c.get("lossy", o);
        ASSERT_TRUE(r.ok) << "seed " << k.seed << " " << r.failure;
        EXPECT_EQ(r.data, h.files["lossy"]);
        EXPECT_GT(relayDown.spoiled(), 0u);

        Relay relayUp(h.v4(), k.seed + 100, odds);
        Client up(relayUp.endpoint(), Defaults());
        const auto u = up.put("lossy-up", Pattern(30000, k.seed), o);
        ASSERT_TRUE(u.ok) << "seed " << k.seed << " " << u.failure
                          << (u.error ? " ERROR " + std::to_string(u.error->code) + " " + u.error->message : "");
        done += 2;
        ASSERT_TRUE(h.waitCompletions(done));
        EXPECT_EQ(h.committed().back(), Pattern(30000, k.seed));
    }
}

TEST(tftp_Server, ForeignTidGetsError5AndTheTransferGoesOn) {
    Engine h;
    h.files["f"] = Pattern(2000, 2);
    h.start();
    Client c(h.v4(), Defaults());
    c.sendRequest(1, "f");
    udp::endpoint tid;
    auto first = c.receive(2000ms, &tid);
    ASSERT_TRUE(first);
    Client intruder(h.v4(), Defaults());
    intruder.sendTo(AckBytes(1), tid);
    auto reply = intruder.receive(2000ms);
    ASSERT_TRUE(reply);
    const auto decoded = Decode(*reply);
    ASSERT_TRUE(std::holds_alternative<Packet>(decoded));
    EXPECT_EQ(std::get<ErrorPacket>(std::get<Packet>(decoded)).code, 5);
    // The real client carries on as if nothing happened.
    // A slow machine may have the server resend a block meanwhile: only the
    // next block in order is taken, and each block is acknowledged.
    std::string data(first->begin() + 4, first->end());
    for (std::uint16_t block = 1;;) {
        c.sendTo(AckBytes(block), tid);
        if (data.size() >= 2000) break;
        udp::endpoint from;
        auto d = c.receive(2000ms, &from);
        ASSERT_TRUE(d) << "the transfer stalled after block " << block;
        const auto p = Decode(*d);
        const auto* next = std::holds_alternative<Packet>(p) ? std::get_if<Data>(&std::get<Packet>(p)) : nullptr;
        if (from != tid || !next || next->block != static_cast<std::uint16_t>(block + 1)) continue;
        data.append(next->payload.begin(), next->payload.end());
        ++block;
    }
    EXPECT_EQ(data, h.files["f"]);
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_TRUE(h.completions[0].success);
}

TEST(tftp_Server, RetryLimitEndsWithErrorAndAFailedCompletion) {
    Engine h;
    h.files["f"] = Pattern(2000, 2);
    h.start();
    Client c(h.v4(), Defaults());
    c.sendRequest(1, "f");
    const std::string first = h.files["f"].substr(0, 512);
    int copies = 0;
    std::optional<ErrorPacket> error;
    std::optional<udp::endpoint> tid;
    udp::endpoint from;
    while (auto d = c.receive(3000ms, &from)) {
        // Only this transfer's datagrams count: the first block of this file
        // fixes its TID, and other test processes on the machine may have
        // left late datagrams for this client's (reused) port.
        const auto p = Decode(*d);
        const auto* pk = std::get_if<Packet>(&p);
        const auto* data = pk ? std::get_if<Data>(pk) : nullptr;
        if (!tid && data && data->block == 1 && std::string(data->payload.begin(), data->payload.end()) == first)
            tid = from;
        if (!tid || from != *tid) continue;
        if (data) ++copies;
        if (const auto* e = pk ? std::get_if<ErrorPacket>(pk) : nullptr) {
            error = *e;
            break;
        }
    }
    EXPECT_EQ(copies, 5) << "the first send and MaxRetries resends";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_FALSE(h.completions[0].success);
    EXPECT_TRUE(h.waitStatus(tsFailed, "stopped answering")) << h.statusText();
}

TEST(tftp_Server, RefusalsCarryTheRightCodes) {
    Engine h;
    h.existing.insert("secret");
    h.uploadCapacity = 1000;
    h.start();
    struct Row {
        const char* what;
        Opcode op;
        std::string name, mode;
        Options options;
        std::uint16_t code;
    } rows[] = {
        {"missing file", Opcode::Rrq, "missing", "octet", {}, 1},
        {"exists but refused", Opcode::Rrq, "secret", "octet", {}, 2},
        {"mail mode", Opcode::Wrq, "x", "mail", {}, 4},
        {"upload larger than the disk", Opcode::Wrq, "big", "octet", {{"tsize", "5000"}}, 3},
        {"refused upload", Opcode::Wrq, "refuse-me", "octet", {}, 1},
    };
    for (const auto& r : rows) {
        Client c(h.v4(), Defaults());
        c.sendRequest(Wire(r.op), r.name, r.options, r.mode);
        auto d = c.receive(2000ms);
        ASSERT_TRUE(d) << r.what;
        const auto p = Decode(*d);
        ASSERT_TRUE(std::holds_alternative<Packet>(p)) << r.what;
        const auto* e = std::get_if<ErrorPacket>(&std::get<Packet>(p));
        ASSERT_NE(e, nullptr) << r.what;
        EXPECT_EQ(e->code, r.code) << r.what << ": " << e->message;
        EXPECT_FALSE(e->message.empty());
    }
    // Only the disk-full upload was granted, so only it completes (failed).
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_FALSE(h.completions[0].success);
    EXPECT_TRUE(h.waitStatus(tsFailed, "Refused read request")) << h.statusText();
}

TEST(tftp_Server, BadRequestsGetError4OtherDatagramsNoAnswerAndTheServerKeepsServing) {
    Engine h;
    h.files["ok"] = "fine";
    h.start();
    using namespace std::string_literals;
    struct Row {
        std::string bytes;
        int code;  // -1: no answer expected
    } rows[] = {
        {"\x00\x01no-nul"s, 4},
        {"\x00\x01\x00octet\x00"s, 4},
        {"\x00\x01x\x00octet\x00" "blksize\x00"s, 4},
        {"\x00\x09junk"s, -1},
        {"\x00\x04\x00\x01"s, -1},
        {"\x00\x05\x00\x01" "stray error\x00"s, -1},
        {"\x01"s, -1},
        {std::string(60000, '\x01'), -1},
    };
    for (const auto& r : rows) {
        Client c(h.v4(), Defaults());
        c.send({r.bytes.begin(), r.bytes.end()});
        auto d = c.receive(r.code < 0 ? 200ms : 2000ms);
        if (r.code < 0) {
            EXPECT_FALSE(d) << "only a request is answered";
            continue;
        }
        ASSERT_TRUE(d);
        const auto p = Decode(*d);
        ASSERT_TRUE(std::holds_alternative<Packet>(p));
        EXPECT_EQ(std::get<ErrorPacket>(std::get<Packet>(p)).code, r.code);
    }
    Client c(h.v4(), Defaults());
    const auto r = c.get("ok");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, "fine");
    std::lock_guard lock(h.mutex);
    // The download's request is resent when its first answer is slow (a
    // loaded machine): each resend is a datagram on the port too.
    EXPECT_GE(h.datagramPeers.size(), std::size(rows) + 1) << "OnUDPRead for every datagram on the port";
    EXPECT_LE(h.datagramPeers.size(), std::size(rows) + 1 + r.retransmits) << "OnUDPRead for every datagram on the port";
}

TEST(tftp_Server, TsizeProbeIsReportedAsAProbe) {
    Engine h;
    h.files["boot.efi"] = Pattern(777, 1);
    h.start();
    Client c(h.v4(), Defaults());
    c.sendRequest(1, "boot.efi", {{"tsize", "0"}, {"blksize", "1468"}});
    udp::endpoint tid;
    auto oack = c.receive(2000ms, &tid);
    ASSERT_TRUE(oack);
    c.sendTo(ErrorBytes(static_cast<std::uint16_t>(ErrorCode::OptionRefused), "User aborted the transfer"), tid);
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_TRUE(h.completions[0].success);
    EXPECT_TRUE(h.waitStatus(tsInfo, "Size probe of \"boot.efi\"")) << h.statusText();
    EXPECT_TRUE(h.waitStatus(tsInfo, "told 777 bytes")) << h.statusText();
}

TEST(tftp_Server, Ipv6AndMappedIpv4Peers) {
    Engine h;
    h.files["f"] = Pattern(3000, 6);
    h.start();
    Client c6(h.v6(), Defaults());
    const auto r6 = c6.get("f");
    ASSERT_TRUE(r6.ok) << r6.failure;
    EXPECT_EQ(r6.data, h.files["f"]);
    Client c4(h.v4(), Defaults());
    ASSERT_TRUE(c4.get("f").ok);
    ASSERT_TRUE(h.waitCompletions(2));
    std::set<std::string> peers;
    for (const auto& c : h.completions) peers.insert(c.peer.PeerIP);
    // The IPv4 client reaches the dual-stack socket as ::ffff:127.x.y.z and
    // is reported as the IPv4 address it is.
    EXPECT_EQ(peers, (std::set<std::string>{"::1", c4.local().address().to_string()}));
    EXPECT_TRUE(h.waitStatus(tsListening, "IPv6 and IPv4")) << h.statusText();
}

TEST(tftp_Server, StopInTheMiddleOfAHundredTransfers) {
    Engine h;
    h.files["big"] = Pattern(100000, 7);
    h.server.Tuning().RetransmitTimeoutMs = 5000;  // transfers wait on their clients, not on timers
    // One more request is held inside its access handler until the stop
    // pump lets it go: a handler that waits for the controlling thread.
    std::promise<void> letGo, entered;
    auto released = letGo.get_future().share();
    h.beforeAccess = [&](const std::string& name) {
        if (name != "held") return;
        entered.set_value();
        released.wait();
    };
    h.files["held"] = "x";
    bool pumped = false;
    h.server.StopWaitPump = [&] {
        if (!pumped) letGo.set_value();
        pumped = true;
    };
    h.start();
    const auto port = h.port;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<udp::endpoint> tids;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>(h.v4(), Defaults()));
        clients.back()->sendRequest(1, "big");
    }
    for (auto& c : clients) {
        udp::endpoint tid;
        ASSERT_TRUE(c->receive(5000ms, &tid)) << "every transfer has started";
        // Heard from, the transfer no longer counts against the address's
        // bound of unheard ones, and the next request waiting behind it goes.
        c->sendTo(AckBytes(1), tid);
        tids.push_back(tid);
    }
    Client held(h.v4(), Defaults());
    held.sendRequest(1, "held");
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    const auto t0 = std::chrono::steady_clock::now();
    h.server.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "stop returns promptly";
    EXPECT_FALSE(h.server.Active());
    EXPECT_TRUE(pumped);

    // Every stream released once, every completion raised once, every client told.
    EXPECT_EQ(h.completions.size(), 101u);
    EXPECT_EQ(h.ledger->created.load(), 101);
    EXPECT_EQ(h.ledger->released.load(), 101);
    for (auto& c : clients) {
        bool told = false;
        while (auto d = c->receive(1000ms)) {
            const auto p = Decode(*d);
            if (auto* pk = std::get_if<Packet>(&p); pk && std::holds_alternative<ErrorPacket>(*pk)) {
                told = true;
                break;
            }
        }
        EXPECT_TRUE(told);
    }
    // After the stop returned, nothing more is raised.
    const auto count = h.statuses.size();
    EXPECT_EQ(h.statuses.back().first, tsStopped);
    // The port is free again.
    asio::io_context io;
    udp::socket probe(io, udp::v4());
    asio::error_code ec;
    probe.bind(udp::endpoint(udp::v4(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(h.statuses.size(), count);
}

TEST(tftp_Server, DownloadsBeyondTheFullFlightBoundAreHeldNotLost) {
    // One place in full flight and six downloads at once: the first to
    // answer flies, the others queue with their first answer, each gets its
    // next blocks held (up to 200 ms, under the client's 300 ms timeout) and
    // flies in turn. Every one completes byte for byte, and no client had to
    // resend: a hold never looks like a loss to either side.
    Engine h;
    const std::string file = Pattern(300 * 512 + 9, 5);
    h.files["f"] = file;
    h.server.Tuning().FullFlightTransfers = 1;
    h.start();
    constexpr int kClients = 6;
    std::vector<ClientResult> results(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { results[i] = Client(h.v4(), Defaults()).get("f"); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(results[i].ok) << i << " " << results[i].failure;
        EXPECT_EQ(results[i].data, file) << i;
        EXPECT_EQ(results[i].retransmits, 0u) << i;
    }
    ASSERT_TRUE(h.waitCompletions(kClients));
    for (const auto& c : h.completionList()) EXPECT_TRUE(c.success);
}

TEST(tftp_Server, StartStopStartAndActivationErrors) {
    Engine h;
    h.files["f"] = "data";
    h.server.SetDefaultPort(70000);
    try {
        h.server.SetActive(true);
        FAIL() << "port 70000 accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("0 to 65535"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(h.server.Active());
    h.server.SetDefaultPort(-1);
    EXPECT_THROW(h.server.SetActive(true), Exception);

    // A port someone else holds: a clear message, still inactive, reusable.
    asio::io_context io;
    udp::socket holder(io, udp::endpoint(udp::v6(), 0));
    h.server.SetDefaultPort(holder.local_endpoint().port());
    try {
        h.server.SetActive(true);
        FAIL() << "bound a port in use";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(h.server.Active());

    h.server.SetDefaultPort(0);
    for (int round = 0; round < 3; ++round) {
        h.start();
        EXPECT_TRUE(h.server.Active());
        Client c(h.v4(), Defaults());
        const auto r = c.get("f");
        ASSERT_TRUE(r.ok) << "round " << round;
        ASSERT_TRUE(h.waitCompletions(static_cast<std::size_t>(round + 1)));
        h.server.SetActive(false);
        EXPECT_TRUE(h.server.BoundPorts().empty());
    }
}

TEST(tftp_Server, StopFromAHandlerIsRefusedAndDestroyingAnActiveServerStopsIt) {
    auto ledger = std::make_shared<Ledger>();
    std::string stopError;
    std::uint16_t port = 0;
    {
        TTrivialFTPServer server(nullptr);
        server.SetDefaultPort(0);
        server.Tuning().RetransmitTimeoutMs = 5000;
        std::promise<void> inHandler;
        server.OnReadFile = [&](TObject*, String&, const TPeerInfo&, bool&, std::unique_ptr<TStream>& stream, bool&) {
            try {
                server.SetActive(false);
            } catch (const Exception& e) {
                stopError = e.what();
            }
            stream = std::make_unique<MemoryStream>(Pattern(10000), ledger);
            inHandler.set_value();
        };
        server.SetActive(true);
        port = server.BoundPorts().at(0);
        Client c(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), Defaults());
        c.sendRequest(1, "f");
        inHandler.get_future().wait();
        ASSERT_TRUE(c.receive(2000ms));
    }  // destroyed while the transfer runs
    EXPECT_NE(stopError.find("event handler"), std::string::npos) << stopError;
    EXPECT_EQ(ledger->created.load(), 1);
    EXPECT_EQ(ledger->released.load(), 1);
}

}  // namespace

namespace {

TEST(tftp_Server, LongTransfersReportProgress) {
    Engine h;
    h.server.Tuning().ProgressIntervalMs = 1;
    h.files["big"] = Pattern(200000, 3);
    h.start();
    Client c(h.v4(), Defaults());
    ASSERT_TRUE(c.get("big").ok);
    EXPECT_TRUE(h.waitStatus(tsProgress, "Sending \"big\" to " + c.local().address().to_string() + ":")) << h.statusText();
    EXPECT_TRUE(h.waitStatus(tsProgress, "of 195.3 KB (")) << h.statusText();
}

TEST(tftp_HandlerPool, ABlockedHandlerDoesNotHoldUpTheOthers) {
    HandlerPool pool(1, nullptr);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<void> ran;
    pool.post([gate] { gate.wait(); });
    pool.post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "a second thread took the waiting task";
    EXPECT_GE(pool.threadsStarted(), 2u);
    EXPECT_FALSE(pool.idle());
    release.set_value();
    EXPECT_TRUE(pool.waitIdle(5000ms));
}

}  // namespace

namespace {

#if defined(__linux__)
// Every 127.x.y.z address is this machine's; the request goes to a second
// one, and the transfer must answer from it, not from 127.0.0.1.
TEST(tftp_Server, AnswersFromTheAddressTheClientWroteTo) {
    Engine h;
    h.files["f"] = Pattern(3000, 1);
    h.start();
    Client c(udp::endpoint(asio::ip::make_address("127.0.0.2"), h.port), Defaults());
    const auto r = c.get("f");
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.tid.address().to_string(), "127.0.0.2");
    EXPECT_EQ(r.foreign, 0u);
}
#endif

}  // namespace

namespace {

TEST(tftp_Server, HostileNamesReachTheHandlerAsSentAndShowEscaped) {
    using namespace std::string_literals;
    Engine h;
    std::vector<std::string> seen;
    h.beforeAccess = [&](const std::string& name) {
        std::lock_guard lock(h.mutex);
        seen.push_back(name);
    };
    h.start();
    const std::string names[] = {"../../etc/passwd", "C:\\Windows\\win.ini", "evil\x1b[2Jname"s, std::string(5000, 'n')};
    for (const auto& name : names) {
        Client c(h.v4(), Defaults());
        const auto r = c.get(name);
        ASSERT_TRUE(r.error) << "refused, not ignored";
        EXPECT_EQ(r.error->code, 1);
    }
    // The refusal's status line may follow the ERROR the client already has.
    std::unique_lock lock(h.mutex);
    ASSERT_TRUE(h.changed.wait_for(lock, 10s, [&] {
        return std::any_of(h.statuses.begin(), h.statuses.end(),
                           [](const auto& s) { return s.second.find(std::string(200, 'n')) != std::string::npos; });
    }));
    ASSERT_EQ(seen.size(), std::size(names));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], names[i]) << "the handler decides, on the name as sent";
    std::string all;
    for (const auto& [c, t] : h.statuses) all += t + "\n";
    EXPECT_NE(all.find("evil\\x1B[2Jname"), std::string::npos) << all;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << "no control byte reaches the log";
    EXPECT_NE(all.find(std::string(200, 'n') + "..."), std::string::npos) << "long names are cut";
}

}  // namespace

namespace {

TEST(tftp_Server, AStreamOfUnknownSizeIsServedWithoutTsize) {
    Engine h;
    h.knownSize = false;
    h.files["pipe"] = Pattern(7000, 4);
    h.start();
    Client c(h.v4(), Defaults());
    const auto r = c.get("pipe", With({{"tsize", "0"}, {"blksize", "1024"}, {"windowsize", "4"}}));
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.data, h.files["pipe"]);
    EXPECT_EQ(r.oack, (Options{{"blksize", "1024"}, {"windowsize", "4"}})) << "no size to tell, no tsize";
}

TEST(tftp_Server, AnUploadOfAnotherSizeThanItsTsizeIsRefusedAndNotStored) {
    // Over loopback through the whole engine: the client announces a size,
    // sends less or more, hears ERROR, and nothing is committed; the status
    // line says why.
    struct Row {
        const char* name;
        std::size_t sent;
        int code;          ///< the ERROR the client hears
        const char* told;  ///< in its text
        const char* why;   ///< in the server's status lines
    } rows[] = {
        {"short", 600, 0, "short of its announced tsize", "ended at 600 of its announced 1000 bytes"},
        {"long", 1500, 3, "Allocation exceeded", "more than its announced tsize of 1000 bytes"},
    };
    Engine h;
    h.start();
    Client c(h.v4(), Defaults());
    std::size_t ended = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto u = c.put(row.name, Pattern(row.sent, 5), With({{"tsize", "1000"}}));
        ASSERT_TRUE(h.waitCompletions(++ended));  // its status line is in by then
        EXPECT_FALSE(u.ok);
        ASSERT_TRUE(u.error.has_value()) << u.failure;
        EXPECT_EQ(u.error->code, row.code);
        EXPECT_NE(u.error->message.find(row.told), std::string::npos) << u.error->message;
        EXPECT_EQ(h.stored(row.name), "<not stored>");
        EXPECT_NE(h.statusText().find(row.why), std::string::npos) << h.statusText();
    }
    for (const auto& done : h.completions) EXPECT_FALSE(done.success);
    EXPECT_TRUE(c.put("exact", Pattern(1000, 5), With({{"tsize", "1000"}})).ok);
}

TEST(tftp_Server, AnEmptyFileIsAnsweredTsize0ButNotToCurl) {
    // RFC 2349: an empty file's size is 0, and Erlang/OTP's client fails an
    // OACK without the tsize it asked for; curl refuses tsize=0, so its
    // request (tsize, blksize, timeout) gets an OACK without it.
    Engine h;
    h.files["empty"] = "";
    h.start();
    Client c(h.v4(), Defaults());
    const auto only = c.get("empty", With({{"tsize", "0"}}));
    ASSERT_TRUE(only.ok) << only.failure;
    EXPECT_EQ(only.data, "");
    EXPECT_EQ(only.oack, (Options{{"tsize", "0"}}));
    const auto curl = c.get("empty", With({{"tsize", "0"}, {"blksize", "512"}, {"timeout", "6"}}));
    ASSERT_TRUE(curl.ok) << curl.failure;
    EXPECT_EQ(curl.data, "");
    EXPECT_EQ(curl.oack, (Options{{"blksize", "512"}, {"timeout", "6"}}));
    ASSERT_TRUE(h.waitCompletions(2));
    for (const auto& done : h.completions) EXPECT_TRUE(done.success);
}

TEST(tftp_Server, ARepeatedRequestFromTheSameEndpointIsARetransmission) {
    Engine h;
    const std::string file = Pattern(3000, 2);
    h.files["dup"] = file;
    // The repeat arrives while the first copy's access event still runs.
    std::promise<void> firstAccess, letGo;
    auto letGoFuture = letGo.get_future().share();
    std::atomic<int> accesses{0};
    h.beforeAccess = [&](const std::string&) {
        if (accesses++ == 0) {
            firstAccess.set_value();
            letGoFuture.wait();
        }
    };
    h.start();
    Client c(h.v4(), Defaults());
    c.sendRequest(1, "dup");
    ASSERT_EQ(firstAccess.get_future().wait_for(5s), std::future_status::ready);
    c.sendRequest(1, "dup");
    c.sendRequest(1, "dup");
    letGo.set_value();

    // Download by hand: every DATA must come from one TID.
    std::string got;
    std::optional<udp::endpoint> tid;
    std::size_t others = 0;
    std::uint16_t expected = 1;
    while (got.size() < file.size() || expected == 1) {
        udp::endpoint from;
        const auto d = c.receive(2000ms, &from);
        ASSERT_TRUE(d) << "the transfer stalled after " << got.size() << " bytes";
        // Only DATA of this file counts: other test processes on the machine
        // may have left a late datagram for this client's (reused) port.
        const auto p = Decode(*d);
        const auto* data = std::holds_alternative<Packet>(p) ? std::get_if<Data>(&std::get<Packet>(p)) : nullptr;
        const std::size_t offset = data && data->block > 0 ? (data->block - 1u) * 512u : file.size() + 1;
        if (!data || offset > file.size() ||
            std::string(data->payload.begin(), data->payload.end()) != file.substr(offset, 512))
            continue;
        if (!tid) tid = from;
        if (from != *tid) {
            ++others;
            continue;
        }
        if (data->block == expected) {
            got.append(data->payload.begin(), data->payload.end());
            ++expected;
        }
        c.sendTo(AckBytes(data->block), *tid);
        if (data->payload.size() < 512) break;
    }
    EXPECT_EQ(got, file);
    ASSERT_TRUE(h.waitCompletions(1));
    // Once that transfer has ended, the same request from the same port is a
    // new transfer (tftp-hpa's "get" twice from one session does this).
    const auto again = c.get("dup");
    ASSERT_TRUE(again.ok) << again.failure;
    EXPECT_EQ(again.data, file);
    ASSERT_TRUE(h.waitCompletions(2));
    // A second transfer started by a repeat would still be waiting: the stop
    // would end it and raise its (failed) completion.
    h.server.SetActive(false);
    EXPECT_EQ(others, 0u) << "DATA arrived from a second TID";
    EXPECT_EQ(accesses.load(), 2);
    ASSERT_EQ(h.completions.size(), 2u) << h.statusText();
    for (const auto& done : h.completions) EXPECT_TRUE(done.success);
    EXPECT_EQ(h.ledger->created, h.ledger->released);
}

// Boot firmware that has every byte may skip the last ACK (iPXE, pxelinux)
// and ask for its next file. The transfer stops resending when that request
// comes, or after its retries when none does, and says what happened: not
// a success, but told apart from one that broke off.
TEST(tftp_Server, ALastAckThatNeverComesIsReportedAsSuchAndNotAsABreakOff) {
    for (const bool nextRequest : {true, false}) {
        SCOPED_TRACE(nextRequest ? "the client asks for its next file" : "the client goes quiet");
        Engine h(kUnitTuning);
        if (nextRequest) {
            // The next request must come while the first transfer still
            // waits: the unit tests' retries end in under a second, which a
            // loaded machine can outlast between two requests.
            h.server.Tuning().RetransmitTimeoutMs = 1000;
            h.server.Tuning().MaxRetransmitTimeoutMs = 8000;
            h.server.Tuning().MaxRetries = 5;
        }
        const std::string file = Pattern(1200, 4);
        h.files["boot.ipxe"] = file;
        h.files["next"] = Pattern(700, 5);
        h.start();
        Client c(h.v4(), Defaults());
        c.sendRequest(1, "boot.ipxe");
        std::string got;
        while (got.size() < file.size()) {
            udp::endpoint from;
            const auto d = c.receive(2000ms, &from);
            ASSERT_TRUE(d) << "the transfer stalled after " << got.size() << " bytes";
            const auto p = Decode(*d);
            ASSERT_TRUE(std::holds_alternative<Packet>(p));
            const auto* data = std::get_if<Data>(&std::get<Packet>(p));
            ASSERT_NE(data, nullptr);
            if (data->block != got.size() / 512 + 1) continue;
            got.append(data->payload.begin(), data->payload.end());
            if (data->payload.size() < 512) break;  // the last block: no ACK
            c.sendTo(AckBytes(data->block), from);
        }
        EXPECT_EQ(got, file);
        if (nextRequest) {
            const auto r = c.get("next");
            ASSERT_TRUE(r.ok) << r.failure;
        }
        const std::string said = nextRequest
                                     ? "sent all 1200 bytes in"
                                     : "s; the client did not acknowledge the last block";
        ASSERT_TRUE(h.waitStatus(tsInfo, said)) << h.statusText();
        EXPECT_TRUE(h.waitStatus(tsInfo, nextRequest ? "the client sent its next request" : "sent all 1200 bytes"))
            << h.statusText();
        ASSERT_TRUE(h.waitCompletions(nextRequest ? 2 : 1));
        h.server.SetActive(false);
        const auto done = h.completionList();
        EXPECT_EQ(std::count_if(done.begin(), done.end(), [](const Completion& x) { return !x.success; }), 1)
            << "the unacknowledged transfer is not taken as received";
        EXPECT_EQ(h.statusText().find("failed"), std::string::npos) << h.statusText();
    }
}

#if defined(__linux__)
/// Sends payload as a UDP datagram from any source (spoofed: a raw socket,
/// root only) to 127.0.0.1:port. false when no raw socket can be had.
bool SendSpoofed(const std::string& source, std::uint16_t sourcePort, std::uint16_t port, const Bytes& payload) {
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) return false;
    Bytes packet(28 + payload.size());
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        packet[at] = static_cast<std::uint8_t>(v >> 8);
        packet[at + 1] = static_cast<std::uint8_t>(v);
    };
    packet[0] = 0x45;  // IPv4, a 20-byte header; the kernel fills in the id and checksum
    put16(2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    in_addr from{}, to{};
    ::inet_pton(AF_INET, source.c_str(), &from);
    ::inet_pton(AF_INET, "127.0.0.1", &to);
    std::memcpy(&packet[12], &from, 4);
    std::memcpy(&packet[16], &to, 4);
    put16(20, sourcePort);
    put16(22, port);
    put16(24, static_cast<std::uint16_t>(8 + payload.size()));  // no UDP checksum: allowed over IPv4
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr = to;
    const auto sent = ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(raw);
    return sent == static_cast<ssize_t>(packet.size());
}

TEST(tftp_Server, RequestsFromSourcesThatCannotBeAnsweredMakeNoTransfer) {
    if (::geteuid() != 0) GTEST_SKIP() << "a spoofed source takes a raw socket (root)";
    Engine h;
    h.files["f"] = Pattern(5000, 1);
    h.start();
    struct Row {
        const char* source;
        std::uint16_t port;
    } rows[] = {
        {"255.255.255.255", 4000},  // the limited broadcast
        {"127.255.255.255", 4000},  // the subnet broadcast of loopback (127.0.0.1/8)
        {"224.0.0.1", 4000},        // a multicast group
        {"127.0.0.1", 0},           // port 0
    };
    for (const auto& r : rows)
        if (!SendSpoofed(r.source, r.port, h.port, RequestBytes(1, "f", "octet"))) GTEST_SKIP() << "no raw socket";
    // A real client after them: once it is served, each of them has been
    // triaged (the datagrams that the kernel delivered at all).
    Client c(h.v4());
    const auto got = c.get("f");
    ASSERT_TRUE(got.ok) << got.failure;
    EXPECT_EQ(h.ledger->created.load(), 1) << "a request from a source that cannot be answered got a transfer\n"
                                           << h.statusText();
    std::lock_guard lock(h.mutex);
    std::set<std::string> spoofed;
    for (const auto& peer : h.datagramPeers)
        for (const auto& r : rows)
            if (peer == r.source) spoofed.insert(peer);
    std::string arrived;
    for (const auto& a : spoofed) arrived += " " + a;
    std::printf("[ figures  ] spoofed sources the kernel delivered:%s\n", arrived.c_str());
    EXPECT_GE(spoofed.size(), 2u) << "the kernel delivered too few of the spoofed requests to test anything";
}
#endif

/// Polls cond until it holds or deadline passes (scaled for the build).
template <class F>
bool Within(std::chrono::milliseconds deadline, F cond) {
    const auto end = std::chrono::steady_clock::now() + Scaled(deadline);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);  // polling the engine's own counts
    }
    return true;
}

TEST(tftp_Server, AQueuedRequestsRetransmissionIsRecognisedAndServedOnce) {
    // A source at its bound of transfers that never heard from their peer:
    // its next request waits in the queue; the client's retransmission of
    // it is the same request, not a second one; once the silent transfers
    // have timed out it is served, by one transfer.
    Engine h;
    h.files["f"] = Pattern(3000, 2);
    // The silent ones stay long enough for the queue to be seen.
    h.server.Tuning().RetransmitTimeoutMs = 400;
    h.server.Tuning().MaxRetransmitTimeoutMs = 400;
    h.start();
    // The address the test's Client speaks from.
    const asio::ip::address source = OwnLoopbackAddress();
    const int bound = h.server.Tuning().MaxUnheardPerSource;
    asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> silent;
    for (int i = 0; i < bound; ++i) {
        silent.push_back(std::make_unique<udp::socket>(io, udp::endpoint(source, 0)));
        const auto rrq = RequestBytes(1, "f", "octet");
        silent.back()->send_to(asio::buffer(rrq), udp::endpoint(source, h.port));
    }
    ASSERT_TRUE(Within(5s, [&] { return h.server.Load().unheard == static_cast<std::size_t>(bound); }));
    Client waiting({source, h.port});
    const auto rrq = RequestBytes(1, "f", "octet");
    waiting.send(rrq);
    waiting.send(rrq);  // its retransmission
    ASSERT_TRUE(Within(5s, [&] { return h.server.Load().queued == 1; })) << h.server.Load().queued << " queued";
    udp::endpoint tid;
    const auto first = waiting.receive(Scaled(5000ms), &tid);
    ASSERT_TRUE(first) << "the queued request was never served";
    EXPECT_EQ(OpcodeOf(*first), 3);
    waiting.sendTo(ErrorBytes(0, "enough"), tid);
    // No second transfer answers it from another port.
    udp::endpoint other;
    while (const auto d = waiting.receive(300ms, &other)) EXPECT_EQ(other, tid) << "a second transfer for one request";
    EXPECT_EQ(h.ledger->created.load(), bound + 1);
}

#if defined(__linux__)
// Two sources from two loopback addresses: wine binds 127.x as any address,
// so there they would be one.
TEST(tftp_Server, TheAdmissionQueueDropsASourcesOldestAndTellsTheOldestOfAllWhenFull) {
    // Bounds small enough to reach: a source past its queue bound loses its
    // own oldest request unanswered; past the total, the oldest of all is
    // told ERROR 0 "out of resources".
    Engine h;
    h.files["f"] = Pattern(3000, 2);
    h.server.Tuning().RetransmitTimeoutMs = 2000;  // the silent ones stay
    h.server.Tuning().MaxRetransmitTimeoutMs = 2000;
    h.server.Tuning().MaxUnheardPerSource = 1;
    h.server.Tuning().MaxQueuedPerSource = 2;
    h.server.Tuning().MaxQueuedRequests = 3;
    h.start();
    asio::io_context io;
    std::vector<std::unique_ptr<udp::socket>> sockets;
    const auto request = [&](const char* from) {
        const auto address = asio::ip::make_address(from);
        sockets.push_back(std::make_unique<udp::socket>(io, udp::endpoint(address, 0)));
        sockets.back()->non_blocking(true);
        const auto rrq = RequestBytes(1, "f", "octet");
        sockets.back()->send_to(asio::buffer(rrq), udp::endpoint(address, h.port));
        return sockets.back().get();
    };
    const auto load = [&] { return h.server.Load(); };
    request("127.0.5.1");  // granted: the source's one unheard transfer
    ASSERT_TRUE(Within(5s, [&] { return load().unheard == 1; }));
    udp::socket* a1 = request("127.0.5.1");
    ASSERT_TRUE(Within(5s, [&] { return load().queued == 1; }));
    udp::socket* a2 = request("127.0.5.1");
    ASSERT_TRUE(Within(5s, [&] { return load().queued == 2; }));
    request("127.0.5.1");  // a1, its source's oldest, makes room
    ASSERT_TRUE(Within(5s, [&] { return load().queueDropped == 1; }));
    EXPECT_EQ(load().queued, 2u);
    request("127.0.6.1");  // granted: another source
    ASSERT_TRUE(Within(5s, [&] { return load().unheard == 2; }));
    request("127.0.6.1");  // the third queued: full
    ASSERT_TRUE(Within(5s, [&] { return load().queued == 3; }));
    request("127.0.6.1");  // a2, the oldest of all, is told
    ASSERT_TRUE(Within(5s, [&] { return load().queueDropped == 2; }));
    EXPECT_EQ(load().queued, 3u);
    Bytes got(1024);
    udp::endpoint from;
    asio::error_code ec;
    std::size_t n = 0;
    ASSERT_TRUE(Within(5s, [&] {
        n = a2->receive_from(asio::buffer(got), from, 0, ec);
        return !ec;
    })) << "the oldest of all was not told";
    got.resize(n);
    EXPECT_EQ(OpcodeOf(got), 5);
    EXPECT_EQ(Field16(got), 0);
    EXPECT_NE(std::string(got.begin() + 4, got.end()).find("out of resources"), std::string::npos);
    a1->receive_from(asio::buffer(got), from, 0, ec);
    EXPECT_TRUE(ec) << "a source's own oldest is dropped unanswered";
}
#endif

TEST(tftp_Server, ARepeatThatArrivedBeforeItsTransferEndedIsStillARepeat) {
    // The event threads may reach a repeat only after a short transfer has
    // ended: what counts is when the listener took it.
    using clock = std::chrono::steady_clock;
    RequestClaims claims;
    RequestClaim first;
    const auto sent = clock::now();
    ASSERT_EQ(claims.claim("client\nrrq a", first, sent), ClaimResult::Claimed);
    RequestClaim repeat;
    EXPECT_EQ(claims.claim("client\nrrq a", repeat, sent), ClaimResult::Repeat) << "while it runs";
    first.release();
    EXPECT_EQ(claims.claim("client\nrrq a", repeat, sent), ClaimResult::Repeat)
        << "it arrived before the transfer ended";
    EXPECT_EQ(claims.claim("client\nrrq b", repeat, sent), ClaimResult::Claimed) << "another request";
    repeat.release();
    RequestClaim again;
    EXPECT_EQ(claims.claim("client\nrrq a", again, clock::now() + std::chrono::milliseconds(1)),
              ClaimResult::Claimed)
        << "sent after the end: a new transfer (tftp-hpa's \"get\" twice from one port)";
}

TEST(tftp_Server, RefusalCodeComesFromTheProgramsHookAlone) {
    // Where files live is the program's business: without a FileExists hook
    // every refusal is an access violation and nothing is looked up; with
    // one, the hook sees the requested name and the name the handler left.
    Engine h;
    h.server.FileExists = nullptr;
    h.server.OnReadFile = [&](TObject*, String& name, const TPeerInfo&, bool& grant, std::unique_ptr<TStream>&, bool&) {
        name = "C:\\share\\" + name;
        grant = false;
    };
    h.start();
    for (const char* name : {"present", "absent"}) {
        Client c(h.v4(), Defaults());
        const auto r = c.get(name);
        ASSERT_TRUE(r.error) << name;
        EXPECT_EQ(r.error->code, 2) << name;
    }
    h.server.SetActive(false);

    std::mutex seenMutex;
    std::vector<std::pair<String, String>> seen;
    h.server.FileExists = [&](const String& requested, const String& handled) {
        std::lock_guard lock(seenMutex);
        seen.emplace_back(requested, handled);
        return requested == "present";
    };
    h.start();
    for (const auto& [name, code] : {std::pair{"present", 2}, std::pair{"absent", 1}}) {
        Client c(h.v4(), Defaults());
        const auto r = c.get(name);
        ASSERT_TRUE(r.error) << name;
        EXPECT_EQ(r.error->code, code) << name;
    }
    h.server.SetActive(false);
    std::lock_guard lock(seenMutex);
    const std::vector<std::pair<String, String>> expected{{"present", "C:\\share\\present"},
                                                          {"absent", "C:\\share\\absent"}};
    EXPECT_EQ(seen, expected);
}

}  // namespace

namespace {

TEST(tftp_Server, BindingsAndTheDefaultPort) {
    // One binding, preset with another port, follows SetDefaultPort.
    {
        Engine h;
        h.files["f"] = "one";
        h.server.Bindings().push_back({"127.0.0.1", 69, "", 0});
        h.server.SetDefaultPort(0);
        h.start();
        ASSERT_EQ(h.server.BoundPorts().size(), 1u);
        EXPECT_NE(h.port, 69);
        Client c(h.v4(), Defaults());
        EXPECT_TRUE(c.get("f").ok);
        EXPECT_TRUE(h.waitStatus(tsListening, "Listening for TFTP on 127.0.0.1 UDP port")) << h.statusText();
    }
    // Several bindings: each serves, a port of 0 takes the default one.
    {
        Engine h;
        h.files["f"] = "two";
        h.server.Bindings().push_back({"127.0.0.1", 0, "", 0});
        h.server.Bindings().push_back({"::1", 0, "", 0});
        h.start();
        const auto ports = h.server.BoundPorts();
        ASSERT_EQ(ports.size(), 2u);
        Client c4(udp::endpoint(asio::ip::make_address("127.0.0.1"), ports[0]), Defaults());
        Client c6(udp::endpoint(asio::ip::make_address("::1"), ports[1]), Defaults());
        EXPECT_EQ(c4.get("f").data, "two");
        EXPECT_EQ(c6.get("f").data, "two");
    }
    // A binding address that is not one: a clear message, still inactive.
    {
        Engine h;
        h.server.Bindings().push_back({"not-an-address", 0, "", 0});
        try {
            h.server.SetActive(true);
            FAIL() << "bound a name";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("not an IPv4 or IPv6 address"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(h.server.Active());
    }
}

}  // namespace
