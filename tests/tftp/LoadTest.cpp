// Many transfers at once, and running out of descriptors, over loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#if defined(__linux__)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "tests/support/Client.h"
#include "tests/support/Engine.h"
#include "tests/support/Pattern.h"
#include "tftp/Packet.h"
#if defined(__linux__)
#include "tests/support/Process.h"
#endif

using namespace tftp;
using namespace tests;
using namespace std::chrono_literals;
using asio::ip::udp;

namespace {

/// n lock-step downloads at once from one thread: each client sends its
/// request, ACKs every block, repeats its last packet when the server goes
/// quiet, and dallies after the last block.
class Swarm {
public:
    Swarm(std::size_t n, udp::endpoint server, const std::string& name) : server_(server) {
        request_ = RequestBytes(1, name, "octet");
        for (std::size_t i = 0; i < n; ++i) clients_.push_back(std::make_unique<Client>(io_));
    }

    /// Runs until every download ends or the deadline passes.
    void run(std::chrono::seconds deadline) {
        for (auto& c : clients_) {
            c->socket.open(server_.protocol());
            c->last = request_;
            c->socket.send_to(asio::buffer(c->last), server_);
            receive(*c);
            arm(*c);
        }
        io_.run_for(deadline);
    }

    std::size_t succeeded(const std::string& expected) const {
        std::size_t ok = 0;
        for (const auto& c : clients_) ok += c->done && c->data == expected;
        return ok;
    }

private:
    struct Client {
        explicit Client(asio::io_context& io) : socket(io), timer(io) {}
        udp::socket socket;
        asio::steady_timer timer;
        udp::endpoint from, tid;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1024);
        std::vector<std::uint8_t> last;
        std::uint16_t expected = 1;
        std::string data;
        bool done = false;
    };

    void receive(Client& c) {
        c.socket.async_receive_from(asio::buffer(c.buffer), c.from, [this, &c](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            const Bytes d(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(n));
            const int op = OpcodeOf(d);
            if (op == 3 && d.size() >= 4) {
                const auto block = static_cast<std::uint16_t>(Field16(d));
                if (c.done) {
                    // The final ACK was lost: the server repeats the last block.
                    if (block == static_cast<std::uint16_t>(c.expected - 1)) c.socket.send_to(asio::buffer(c.last), c.tid);
                } else {
                    c.tid = c.from;
                    if (block == c.expected) {
                        c.data.append(d.begin() + 4, d.end());
                        ++c.expected;
                        c.last = AckBytes(block);
                        c.socket.send_to(asio::buffer(c.last), c.tid);
                        if (d.size() - 4 < 512) {
                            c.done = true;
                            dally(c);
                        } else {
                            arm(c);
                        }
                    }
                }
            } else if (op == 5) {
                c.timer.cancel();
                return;
            }
            receive(c);
        });
    }

    void arm(Client& c) {
        c.timer.expires_after(1s);
        c.timer.async_wait([this, &c](const asio::error_code& ec) {
            if (ec || c.done) return;
            c.socket.send_to(asio::buffer(c.last), c.tid.port() ? c.tid : server_);
            arm(c);
        });
    }

    /// Stays a while after the last block, as a client should (RFC 1350),
    /// so a lost final ACK is answered instead of failing the server's side.
    void dally(Client& c) {
        c.timer.expires_after(1s);
        c.timer.async_wait([&c](const asio::error_code& ec) {
            if (ec) return;
            asio::error_code ignored;
            c.socket.close(ignored);
        });
    }

    asio::io_context io_;
    udp::endpoint server_;
    std::vector<std::uint8_t> request_;
    std::vector<std::unique_ptr<Client>> clients_;
};

std::size_t Successes(Engine& h) {
    std::size_t n = 0;
    for (const auto& c : h.completionList()) n += c.success;
    return n;
}

TEST(tftp_Load, AThousandConcurrentDownloads) {
#if defined(__linux__)
    // Two descriptors a download (client and server side) and some spare.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2500 && limit.rlim_max >= 2500) {
        limit.rlim_cur = 2500;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
    const std::string content = Pattern(20 * 512 + 100, 8);
    Engine h(kLoadTuning);
    h.files["f"] = content;
    h.start();
    Swarm swarm(1000, h.v4(), "f");
    swarm.run(30s);
    EXPECT_EQ(swarm.succeeded(content), 1000u);
    h.waitCompletions(1000, 10s);
    EXPECT_EQ(Successes(h), 1000u);
    h.server.SetActive(false);
    EXPECT_EQ(h.ledger->created.load(), 1000);
    EXPECT_EQ(h.ledger->released.load(), 1000);
}

#if defined(__linux__)
TEST(tftp_Load, OutOfDescriptorsRefusesThatRequestAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks open files of their own and report false faults
    // once the process has no descriptor left.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    const std::string content = Pattern(100000, 2);
    Engine h(kLoadTuning);
    h.files["f"] = content;
    h.server.Tuning().RetransmitTimeoutMs = 5000;
    h.start();
    ClientOptions lockStep;
    lockStep.timeout = 300ms;
    lockStep.retries = 8;
    lockStep.dally = 0ms;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(h.v4(), lockStep));
    Client later(h.v4(), lockStep);

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = OpenDescriptors() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Fill every free slot, then free one: room for exactly one transfer socket.
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    std::vector<std::uint8_t> rrq;
    EncodeRequest(rrq, Request{Opcode::Rrq, "f", Mode::Octet, "octet", {}});
    int data = 0, refused = 0;
    for (auto& c : clients) {
        c->send(rrq);
        auto d = c->receive(3000ms);
        ASSERT_TRUE(d);
        const auto p = Decode(*d);
        const auto& packet = std::get<Packet>(p);
        if (std::holds_alternative<Data>(packet)) ++data;
        if (auto* e = std::get_if<ErrorPacket>(&packet)) {
            ++refused;
            EXPECT_NE(e->message.find("out of resources"), std::string::npos) << e->message;
        }
    }
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(data, 1);
    EXPECT_EQ(refused, 3);
    const auto r = later.get("f");
    EXPECT_TRUE(r.ok) << "the server still serves";
    h.server.SetActive(false);
    EXPECT_EQ(h.ledger->created.load(), 5);
    EXPECT_EQ(h.ledger->released.load(), 5);
    EXPECT_EQ(h.completions.size(), 5u) << "refused after the grant still completes";
    std::vector<std::string> failures;
    for (const auto& [code, text] : h.statuses)
        if (code == tsFailed) failures.push_back(text);
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures.front().find("no socket for the transfer"), std::string::npos) << failures.front();
}
#endif

}  // namespace
