// Hostile datagrams, to the listening port and to a live transfer's port:
// each gets an ERROR or is dropped, the transfer it was aimed at is not
// disturbed, and a normal transfer right after succeeds.
#include <gtest/gtest.h>

#include "Support.h"

using namespace reliability;
using namespace std::chrono_literals;

namespace {

Bytes Raw(std::initializer_list<int> head, const std::string& tail = {}) {
    Bytes b;
    for (int x : head) b.push_back(static_cast<std::uint8_t>(x));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

struct Hostile {
    const char* what;
    Bytes bytes;
    int code;  ///< the ERROR code expected back, -1 for a silent drop
};

std::vector<Hostile> ToListener() {
    std::string longName(60000, 'a');
    Bytes oversized = RequestBytes(1, "f", "octet");
    oversized.resize(70000, 'x');  // larger than any UDP payload the loopback carries? no: up to 65507
    Bytes absurd = RequestBytes(1, "f", "octet",
                           {{"blksize", "99999999999999999999999"}, {"windowsize", "0"}, {"timeout", "-3"},
                            {"tsize", "not a number"}, {"blksize", "7"}});
    Bytes duplicates = RequestBytes(1, "f", "octet", {{"blksize", "600"}, {"BLKSIZE", "900"}, {"blksize", "1000"}});
    return {
        {"empty datagram", {}, -1},
        {"one byte", Raw({0}), -1},
        {"opcode zero", Raw({0, 0, 'f', 0, 'o', 'c', 't', 'e', 't', 0}), -1},
        {"unknown opcode 9", Raw({0, 9}, "whatever"), -1},
        {"opcode 0xffff", Raw({0xff, 0xff}), -1},
        {"RRQ without any NUL", Raw({0, 1}, "boot.bin"), 4},
        {"RRQ name only", Raw({0, 1}, std::string("boot.bin\0", 9)), 4},
        {"RRQ mode unterminated", Raw({0, 1}, std::string("boot.bin\0oct", 12)), 4},
        {"RRQ empty name", RequestBytes(1, "", "octet"), 4},
        {"RRQ unknown mode", RequestBytes(1, "f", "binary"), 4},
        {"RRQ option without value", Raw({0, 1}, std::string("f\0octet\0blksize\0", 16)), 4},
        {"WRQ option unterminated", Raw({0, 2}, std::string("f\0octet\0tsize\0" "12", 16)), 4},
        {"RRQ with a 60000-byte name", RequestBytes(1, longName, "octet"), 1},
        {"OACK to the server", Raw({0, 6}, std::string("blksize\0" "512\0", 12)), -1},
        {"DATA to the listening port", DataBytes(1, "hello"), -1},
        {"ACK to the listening port", AckBytes(7), -1},
        {"ACK for a block that does not exist", AckBytes(65535), -1},
        {"ERROR to the listening port", ErrorBytes(0, "go away"), -1},
        {"truncated ERROR", Raw({0, 5, 0}), -1},
        {"a datagram of 65507 bytes", oversized, 4},
        {"absurd option values", absurd, 1},
        {"repeated options", duplicates, 1},
    };
}

std::string Show(const std::optional<Bytes>& d) {
    if (!d) return "nothing";
    return "opcode " + std::to_string(OpcodeOf(*d)) + " code " + std::to_string(Field16(*d));
}

TEST(reliability_Malformed, ToTheListeningPortBadRequestsGetAnErrorTheRestNothingAndServingGoesOn) {
    Engine e(kLossTuning);
    e.files["good"] = Pattern(3000, 1);
    e.start();
    for (auto h : ToListener()) {
        SCOPED_TRACE(h.what);
        if (h.bytes.size() > 65507) h.bytes.resize(65507);  // the largest UDP payload over IPv4
        Client c(e.endpoint());
        c.send(h.bytes);
        asio::ip::udp::endpoint from;
        // Other test processes on the machine may have left late datagrams
        // for this client's (reused) port. The engine's first datagram from a
        // fresh TID is an ERROR, an OACK, DATA 1 or ACK 0: any other DATA or
        // ACK from elsewhere than the listening port is such a stray.
        const auto end = std::chrono::steady_clock::now() + (h.code < 0 ? 150ms : 2000ms);
        std::optional<Bytes> reply;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            reply = left.count() > 0 ? c.receive(left, &from) : std::nullopt;
            if (!reply || from.port() == e.port) break;
            const int op = OpcodeOf(*reply);
            if (!((op == 3 && Field16(*reply) != 1) || (op == 4 && Field16(*reply) != 0))) break;
        }
        if (h.code < 0) {
            EXPECT_FALSE(reply) << "expected silence, got " << Show(reply);
        } else {
            ASSERT_TRUE(reply) << "expected ERROR " << h.code;
            EXPECT_NE(from.port(), e.port) << "an ERROR from the listening port, not from a fresh TID";
            EXPECT_EQ(OpcodeOf(*reply), 5) << Show(reply);
            EXPECT_EQ(Field16(*reply), h.code) << Show(reply);
            EXPECT_GT(reply->size(), 5u) << "an ERROR with no text";
        }
        // Right after, a normal transfer from the same client port succeeds.
        const auto r = c.get("good");
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_TRUE(r.data == e.files["good"]);
    }
    EXPECT_TRUE(e.waitCompletions(ToListener().size()));
}

// Datagrams aimed at a running transfer's own port, from its client and
// from strangers. The transfer must finish byte-exact; strangers get ERROR 5.
TEST(reliability_Malformed, ToALiveTransferFromItsPeerAndFromAForeignTidTheTransferFinishes) {
    Engine e(kLossTuning);
    e.server.Tuning().MaxRetries = 20;
    const std::string file = Pattern(40 * 512 + 100, 2);
    e.files["live"] = file;
    const std::string upFile = Pattern(20 * 512 + 7, 3);
    e.start();

    // peerToo: also sent by the transfer's own client, which must not upset
    // it (a packet that decodes as something illegal would end it, which
    // the next test covers).
    struct Junk {
        const char* what;
        Bytes bytes;
        bool peerToo;
    };
    const std::vector<Junk> junk = {
        {"empty", {}, true},
        {"one byte", Raw({4}), true},
        {"truncated ACK", Raw({0, 4, 0}), true},
        {"ACK too long", Raw({0, 4, 0, 1, 0}), true},
        {"ACK for a block not sent yet", AckBytes(39), true},
        {"ACK far ahead", AckBytes(60000), true},
        {"unknown opcode", Raw({0, 42, 1, 2}), true},
        {"oversized garbage", Bytes(65000, 0x03), true},
        {"DATA for a block that does not exist yet", DataBytes(30, "zzz"), false},
        {"RRQ on a transfer port", RequestBytes(1, "live", "octet"), false},
        {"OACK", Raw({0, 6}, std::string("blksize\0" "8\0", 10)), false},
        {"truncated ERROR", Raw({0, 5}), false},
    };

    // Download: lock-step, by hand, throwing junk in before every ACK.
    {
        Client peer(e.endpoint());
        Client stranger(e.endpoint());
        peer.send(RequestBytes(1, "live", "octet"));
        std::string got;
        asio::ip::udp::endpoint tid;
        std::size_t n = 0, strangerErrors = 0;
        for (std::uint16_t expect = 1;;) {
            auto d = peer.receive(2s, &tid);
            ASSERT_TRUE(d) << "the transfer stalled at block " << expect;
            ASSERT_EQ(OpcodeOf(*d), 3) << "the transfer was upset by junk: " << Show(d);
            if (Field16(*d) != expect) continue;  // a resend
            got.append(d->begin() + 4, d->end());
            const bool end = d->size() - 4 < 512;
            // Junk from strangers to the transfer's port: each gets ERROR 5.
            const auto& j = junk[n++ % junk.size()];
            SCOPED_TRACE(j.what);
            stranger.sendTo(j.bytes, tid);
            if (auto reply = stranger.receive(1000ms); reply && OpcodeOf(*reply) == 5 && Field16(*reply) == 5)
                ++strangerErrors;
            if (j.peerToo) peer.sendTo(j.bytes, tid);
            peer.sendTo(AckBytes(expect), tid);
            if (end) break;
            ++expect;
        }
        EXPECT_TRUE(got == file);
        EXPECT_EQ(strangerErrors, n) << "each foreign datagram is answered with ERROR 5";
    }
    // Upload, with DATA for blocks far ahead and stranger traffic between.
    {
        Client peer(e.endpoint());
        Client stranger(e.endpoint());
        peer.send(RequestBytes(2, "up", "octet"));
        asio::ip::udp::endpoint tid;
        auto a = peer.receive(2s, &tid);
        ASSERT_TRUE(a && OpcodeOf(*a) == 4 && Field16(*a) == 0) << Show(a);
        const std::size_t blocks = upFile.size() / 512 + 1;
        for (std::size_t b = 1; b <= blocks; ++b) {
            peer.sendTo(DataBytes(static_cast<std::uint16_t>(b + 5), "not yet"), tid);  // a block that does not exist yet
            stranger.sendTo(DataBytes(static_cast<std::uint16_t>(b), "intruder"), tid);
            peer.sendTo(DataBytes(static_cast<std::uint16_t>(b), upFile.substr((b - 1) * 512, 512)), tid);
            for (;;) {
                auto ack = peer.receive(2s);
                ASSERT_TRUE(ack) << "no ACK for block " << b;
                ASSERT_EQ(OpcodeOf(*ack), 4) << Show(ack);
                if (Field16(*ack) == static_cast<int>(b)) break;
            }
            auto st = stranger.receive(1000ms);
            EXPECT_TRUE(st && OpcodeOf(*st) == 5 && Field16(*st) == 5) << Show(st);
        }
    }
    ASSERT_TRUE(e.waitCompletions(2));
    for (const auto& c : e.completionList()) EXPECT_TRUE(c.success) << e.statusText();
    EXPECT_TRUE(e.stored("up") == upFile);
    // And after all that, an ordinary transfer.
    Client c(e.endpoint());
    const auto r = c.get("live", ClientOptions{"octet", {{"blksize", "1024"}, {"windowsize", "4"}}});
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_TRUE(r.data == file);
}

// A peer that answers with a malformed or foreign packet of its own kind
// (an RRQ or OACK on the transfer port): the engine ends the transfer with
// ERROR 4 and a failed completion, and the next transfer succeeds.
TEST(reliability_Malformed, APeerSendingAnIllegalPacketGetsError4AndTheNextTransferWorks) {
    Engine e(kLossTuning);
    e.files["f"] = Pattern(5000, 4);
    e.start();
    for (const auto& bad : {RequestBytes(1, "f", "octet"), Raw({0, 6}, std::string("blksize\0" "8\0", 10)),
                            DataBytes(1, "data during a download")}) {
        Client peer(e.endpoint());
        peer.send(RequestBytes(1, "f", "octet"));
        asio::ip::udp::endpoint tid;
        auto d = peer.receive(2s, &tid);
        ASSERT_TRUE(d && OpcodeOf(*d) == 3);
        peer.sendTo(bad, tid);
        auto reply = peer.receive(2s);
        ASSERT_TRUE(reply) << "no answer to an illegal packet";
        EXPECT_EQ(OpcodeOf(*reply), 5);
        EXPECT_EQ(Field16(*reply), 4) << Show(reply);
    }
    ASSERT_TRUE(e.waitCompletions(3));
    for (const auto& c : e.completionList()) EXPECT_FALSE(c.success);
    Client c(e.endpoint());
    const auto r = c.get("f");
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_TRUE(r.data == e.files["f"]);
}

// A spoofed datagram whose source is a service that answers everything it
// gets (daytime, chargen, an echo, a confused peer) must not start an
// endless exchange with the listening port, nor fill the log.
TEST(reliability_Malformed, AnAnswerEverythingServiceCannotLoopWithTheListeningPort) {
    Engine e(kLossTuning);
    e.start();
    const Bytes daytime = Raw({}, "Thu Dec 24 22:00:00 2026\r\n");
    struct Kick {
        const char* what;
        Bytes first;
        bool echo;  ///< answers with what it got, else with the time of day
    } kicks[] = {
        {"daytime text", daytime, false},
        {"a stray DATA, answered with text", DataBytes(1, "x"), false},
        {"a stray ACK, echoed", AckBytes(3), true},
        {"a malformed request, echoed", Raw({0, 1}, "no-terminator"), true},
    };
    for (const auto& k : kicks) {
        SCOPED_TRACE(k.what);
        // The service itself sends the first datagram, as a spoofed one with
        // its address would arrive.
        Client service(e.endpoint());
        service.send(k.first);
        int answered = 0;
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            asio::ip::udp::endpoint from;
            const auto got = service.receive(400ms, &from);
            if (!got) break;
            ++answered;
            service.sendTo(k.echo ? *got : daytime, from);
        }
        EXPECT_LE(answered, 1) << "the server kept talking to a service that answers everything";
    }
    // The server still serves, and the exchange put only a few lines in the log.
    e.files["after"] = "still here";
    Client c(e.endpoint());
    const auto r = c.get("after");
    ASSERT_TRUE(r.ok) << r.failure;
    std::lock_guard lock(e.mutex);
    std::size_t ignoredLines = 0;
    for (const auto& [code, text] : e.statuses) ignoredLines += text.find("Ignored a bad datagram") != std::string::npos;
    EXPECT_LE(ignoredLines, std::size(kicks)) << e.statusText();
}

// A flood of junk at the listening port: no answer to any of it, and its
// status lines come at most about one a second, counting the rest.
TEST(reliability_Malformed, AFloodOfJunkIsNotAnsweredAndItsLogLinesAreRateLimited) {
    Engine e(kLossTuning);
    e.start();
    Client flood(e.endpoint());
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) flood.send(AckBytes(static_cast<std::uint16_t>(i)));
    // The last one is counted once the ones before have been: a request
    // behind the flood is served after them, on the same queue.
    e.files["after"] = "served";
    Client c(e.endpoint());
    const auto r = c.get("after");
    ASSERT_TRUE(r.ok) << r.failure;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_FALSE(flood.receive(100ms)) << "junk was answered";
    std::lock_guard lock(e.mutex);
    std::size_t ignoredLines = 0;
    for (const auto& [code, text] : e.statuses) ignoredLines += text.find("Ignored a bad datagram") != std::string::npos;
    EXPECT_GE(ignoredLines, 1u) << "the junk was not reported at all";
    EXPECT_LE(ignoredLines, static_cast<std::size_t>(seconds) + 2) << e.statusText();
}

}  // namespace
