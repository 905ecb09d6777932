// Many transfers at once, and running out of descriptors, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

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
#include "tests/support/Loopback.h"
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;  // sanitizer builds run several times slower
#else
constexpr int kSlowdown = 1;
#endif

#if defined(_WIN32)
// Under wine every overlapped receive goes through the wine server, which
// serves about 1,000-3,000 lock-step round trips a second for the whole
// process however many sockets share them (tools/wine-udp-iocp shows it
// without the engine). A thousand downloads of 21 blocks then take 19-25 s,
// and every stray datagram from the machine's other programs has that long
// to land (wine binds a 127.x address as any address: tests/support/Loopback.h). Under
// wine 8 on a loaded machine 1,000 at once passed 9 runs of 10, 500 passed
// 39 of 40 (one download never heard its DATA 3 though the server sent it
// six times; not reproduced without the engine), 250 passed 40 of 40 in
// 3-8 s.
constexpr std::size_t kDownloads = 250;
#else
constexpr std::size_t kDownloads = 1000;
#endif

/// n lock-step downloads at once from one thread: each client sends its
/// request, ACKs every block, repeats its last packet when the server goes
/// quiet, and dallies after the last block. A client hears only its
/// transfer's TID (RFC 1350); any other datagram is ignored.
class Swarm {
public:
    Swarm(std::size_t n, udp::endpoint server, const std::string& name) : server_(server), stray_(io_) {
        request_ = RequestBytes(1, name, "octet");
        for (std::size_t i = 0; i < n; ++i) clients_.push_back(std::make_unique<Client>(io_));
    }

    /// After each ACK, also sends a datagram longer than any the transfer
    /// expects to the transfer's port, from a socket the server does not know.
    void sendStrays() { strays_ = true; }

    /// Runs until every download has ended, or until none has moved on for
    /// `stall` (a lost transfer: the server retransmits within a second and
    /// so do the clients, so a working swarm never stays still that long).
    /// No fixed budget: under wine or a sanitizer the swarm is slow, not
    /// stuck. Returns the seconds it ran.
    double run(std::chrono::milliseconds stall) {
        start_ = std::chrono::steady_clock::now();
        if (strays_) stray_.open(server_.protocol());
        for (auto& c : clients_) {
            c->socket.open(server_.protocol());
            c->socket.bind({server_.address(), 0});
            c->last = request_;
            c->socket.send_to(asio::buffer(c->last), server_);
            receive(*c);
            arm(*c);
        }
        std::size_t seen = progress_;
        auto movedAt = std::chrono::steady_clock::now();
        while (!io_.stopped()) {
            io_.run_for(100ms);
            const auto now = std::chrono::steady_clock::now();
            if (progress_ != seen) {
                seen = progress_;
                movedAt = now;
            } else if (now - movedAt > stall) {
                stalled_ = true;
                break;
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    std::size_t succeeded(const std::string& expected) const {
        std::size_t ok = 0;
        for (const auto& c : clients_) ok += c->done && c->data == expected;
        return ok;
    }

    /// Where the downloads that did not succeed stopped, for a failure message.
    std::string report(const std::string& expected) const {
        std::map<int, std::size_t> waitingFor;
        std::map<std::string, std::size_t> errors;
        std::size_t wrong = 0;
        double lastData = 0;
        for (const auto& c : clients_) {
            lastData = std::max(lastData, c->lastData);
            if (c->done) wrong += c->data != expected;
            else if (!c->error.empty()) ++errors[c->error];
            else ++waitingFor[c->expected];
        }
        std::ostringstream s;
        s << "the swarm " << (stalled_ ? "stalled" : "ended") << "; the last DATA came " << lastData << " s in";
        for (const auto& [block, n] : waitingFor) s << "; " << n << " waiting for DATA " << block;
        for (const auto& [text, n] : errors) s << "; " << n << " ended by " << text;
        if (wrong) s << "; " << wrong << " finished with the wrong bytes";
        s << "; DATA heard each second:";
        for (auto n : perSecond_) s << ' ' << n;
        return s.str();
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
        std::string error;  ///< the server's ERROR that ended it
        double lastData = 0;
    };

    /// The client's buffer, then a spill area for longer datagrams: on
    /// Windows a receive cut short completes twice (see tftp/Session.cpp).
    std::array<asio::mutable_buffer, 2> buffers(Client& c) { return {asio::buffer(c.buffer), asio::buffer(spill_)}; }

    void receive(Client& c) {
        c.socket.async_receive_from(buffers(c), c.from, [this, &c](const asio::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !c.socket.is_open()) return;
            // A receive error (an ICMP report of an earlier send) says nothing
            // about the next datagram; what is longer than any answer is stray.
            if (!ec && n <= c.buffer.size())
                handle(c, Bytes(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(n)));
            if (c.error.empty()) receive(c);
        });
    }

    void handle(Client& c, const Bytes& d) {
        // Before the first DATA the TID is unknown: then only DATA 1 (from
        // the transfer's new port) or an ERROR from the listening port count.
        if (c.tid.port() && c.from != c.tid) return;
        const int op = OpcodeOf(d);
        if (op == 5 && d.size() >= 4 && (c.tid.port() || c.from == server_)) {
            const auto textEnd = d.size() > 4 && d.back() == 0 ? d.end() - 1 : d.end();
            c.error = "ERROR " + std::to_string(Field16(d)) + " \"" + std::string(d.begin() + 4, textEnd) +
                      "\" waiting for DATA " + std::to_string(c.expected);
            c.timer.cancel();
            ++progress_;
            return;
        }
        if (op != 3 || d.size() < 4) return;
        const auto block = static_cast<std::uint16_t>(Field16(d));
        if (!c.tid.port()) {
            if (block != 1) return;
            c.tid = c.from;
        }
        if (c.done) {
            // The final ACK was lost: the server repeats the last block.
            if (block == static_cast<std::uint16_t>(c.expected - 1)) c.socket.send_to(asio::buffer(c.last), c.tid);
            return;
        }
        if (block != c.expected) return;
        c.lastData = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const auto second = static_cast<std::size_t>(c.lastData);
        if (perSecond_.size() <= second) perSecond_.resize(second + 1);
        ++perSecond_[second];
        ++progress_;
        c.data.append(d.begin() + 4, d.end());
        ++c.expected;
        c.last = AckBytes(block);
        c.socket.send_to(asio::buffer(c.last), c.tid);
        if (strays_) {
            asio::error_code ignored;  // a stray that does not go out tests nothing, and costs nothing
            stray_.send_to(asio::buffer(strayBytes_), c.tid, 0, ignored);
        }
        if (d.size() - 4 < 512) {
            c.done = true;
            dally(c);
        } else {
            arm(c);
        }
    }

    void arm(Client& c) {
        c.timer.expires_after(1s);
        c.timer.async_wait([this, &c](const asio::error_code& ec) {
            if (ec || c.done || !c.error.empty()) return;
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
    std::array<std::uint8_t, 65536> spill_{};
    bool strays_ = false;
    udp::socket stray_;
    const Bytes strayBytes_ = Bytes(2000, 0x5a);
    std::size_t progress_ = 0;  ///< blocks heard in order, and downloads ended by an ERROR
    bool stalled_ = false;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::size_t> perSecond_;
};

std::size_t Successes(Engine& h) {
    std::size_t n = 0;
    for (const auto& c : h.completionList()) n += c.success;
    return n;
}

/// The server's tsFailed notes, for a failure message.
std::string FailureNotes(Engine& h) {
    std::lock_guard lock(h.mutex);
    std::ostringstream s;
    std::size_t n = 0;
    for (const auto& [code, text] : h.statuses)
        if (code == tsFailed && n++ < 20) s << "\n  " << text;
    return std::to_string(n) + " tsFailed notes" + (n > 20 ? " (the first 20)" : "") + s.str();
}

/// `count` downloads of a 21-block file at once: every one arrives whole and
/// the server reports each as completed.
void ServeSwarm(std::size_t count, bool strays) {
#if defined(__linux__)
    // Two descriptors a download (client and server side) and some spare.
    const rlim_t wanted = 2 * count + 500;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
    const std::string content = Pattern(20 * 512 + 100, 8);
    Engine h(kLoadTuning);
    const auto address = OwnLoopbackAddress();
    h.server.Bindings().push_back({address.to_string(), 0, {}, 0});
    h.files["f"] = content;
    h.start();
    Swarm swarm(count, {address, h.port}, "f");
    if (strays) swarm.sendStrays();
    const double seconds = swarm.run(std::chrono::milliseconds(10000 * kSlowdown));
    // Each completion event comes soon after its transfer's last ACK.
    h.waitCompletions(count, std::chrono::milliseconds(10000 * kSlowdown));
    EXPECT_EQ(swarm.succeeded(content), count) << swarm.report(content) << "\n" << FailureNotes(h);
    EXPECT_EQ(Successes(h), count);
    h.server.SetActive(false);
    EXPECT_EQ(h.ledger->created.load(), static_cast<int>(count));
    EXPECT_EQ(h.ledger->released.load(), static_cast<int>(count));
    testing::Test::RecordProperty("seconds", std::to_string(seconds));
}

// A build host, a NAT'd lab or a test rig starts them all at once from one
// address: with the default tuning every one is served (a burst waits in
// the admission queue at worst, none is refused or ended for room).
TEST(tftp_Load, ConcurrentDownloadsFromOneAddress) {
    for (const std::size_t n : {std::size_t{200}, kDownloads}) {
        SCOPED_TRACE(std::to_string(n) + " downloads");
        ServeSwarm(n, false);
    }
}

// A datagram longer than a transfer's receive buffer, from anyone, is
// dropped and the transfer goes on (on Windows such a receive completed
// twice and crashed the server).
TEST(tftp_Load, LongStrayDatagramsAtTransferPortsAreDropped) { ServeSwarm(50, true); }

#if defined(__linux__)
TEST(tftp_Load, OutOfDescriptorsIsToldAsSuchAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type checks open files of their own and report false faults
    // once the process has no descriptor left.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    const std::string content = Pattern(100000, 2);
    Engine h(kLoadTuning);
    h.files["f"] = content;
    h.files["no-descriptor"] = content;
    h.server.Tuning().RetransmitTimeoutMs = 5000;
    // The access handler's own open runs out of descriptors (what TFileStream
    // raises); so does the program's lookup of a refused name.
    h.beforeAccess = [](const std::string& name) {
        if (name == "no-descriptor")
            throw EStreamError("Cannot open " + name, std::make_error_code(std::errc::too_many_files_open));
    };
    const auto lookup = h.server.FileExists;
    h.server.FileExists = [lookup](const String& requested, const String& handled) {
        if (requested == "no-descriptor-to-look")
            throw std::system_error(std::make_error_code(std::errc::too_many_files_open_in_system), "stat");
        return lookup(requested, handled);
    };
    h.start();
    ClientOptions lockStep;
    lockStep.timeout = 300ms;
    lockStep.retries = 8;
    lockStep.dally = 0ms;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(h.v4(), lockStep));
    Client later(h.v4(), lockStep), refused(h.v4(), lockStep);
    const auto first = [&](Client& c, const std::string& name) {
        c.sendRequest(1, name);
        auto d = c.receive(3000ms);
        return d ? Decode(*d) : std::variant<Packet, DecodeError>(DecodeError{"no answer"});
    };
    const auto outOfResources = [](const std::variant<Packet, DecodeError>& p) {
        if (!std::holds_alternative<Packet>(p)) return std::string("no packet");
        const auto* e = std::get_if<ErrorPacket>(&std::get<Packet>(p));
        if (e == nullptr) return std::string("not an ERROR");
        if (e->code != 0 || e->message.find("out of resources") == std::string::npos)
            return "ERROR " + std::to_string(e->code) + " " + e->message;
        return std::string();
    };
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
    // The one socket goes to the first client, which never answers; the
    // next is told the truth at once, and the silent transfer is not ended
    // for it: it has not been silent for several of its timeouts.
    const auto taken = first(*clients[2], "f");
    const bool gotData = std::holds_alternative<Packet>(taken) && std::holds_alternative<Data>(std::get<Packet>(taken));
    const auto told = first(refused, "f");
    const auto noErrorForTheSilentOne = !clients[2]->receive(300ms);
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(gotData);
    EXPECT_EQ(outOfResources(told), "");
    EXPECT_TRUE(noErrorForTheSilentOne) << "a transfer was ended because another request came";
    // The stream's open and the name's lookup: neither is a name error.
    // (After the limit is back: the socket each ERROR leaves from closes
    // only after the client has it, and would free a descriptor above.)
    EXPECT_EQ(outOfResources(first(*clients[0], "no-descriptor")), "");
    EXPECT_EQ(outOfResources(first(*clients[1], "no-descriptor-to-look")), "");
    const auto r = later.get("f");
    EXPECT_TRUE(r.ok) << "the server still serves";
    h.server.SetActive(false);
    std::vector<std::string> failures;
    for (const auto& [code, text] : h.statuses)
        if (code == tsFailed) failures.push_back(text);
    const auto said = [&](const std::string& part) {
        return std::any_of(failures.begin(), failures.end(), [&](const std::string& f) { return f.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(said("no socket for the transfer")) << h.statusText();
    EXPECT_TRUE(said("no descriptor to open the file")) << h.statusText();
    EXPECT_TRUE(said("no descriptor to look the name up")) << h.statusText();
}

/// In a child process: the descriptor limit lowered (soft and hard) before
/// the server starts, 150 clients at once, each holding its transfer once it
/// has begun. The budget follows the limit: the clients it has no room for
/// wait in the queue and, once they have waited their time, hear ERROR 0
/// "out of resources"; no name error, no silence. When the held transfers
/// end, the next client is served. Returns what went wrong, empty if nothing.
std::string ServeUnderALowDescriptorLimit() {
    constexpr int kClients = 150;
    const udp::endpoint unknown{asio::ip::make_address("127.0.0.1"), 9};
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(unknown));
    // The clients' own sockets are open already: what is left is the
    // server's.
    rlimit low{};
    low.rlim_cur = low.rlim_max = static_cast<rlim_t>(OpenDescriptors() + 200);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    EngineTuning defaults;  // the program's own
    defaults.recordDatagrams = false;
    Engine h(defaults);
    h.files["f"] = Pattern(200000, 5);
    h.start();
    const udp::endpoint server = h.v4();
    const auto budget = h.server.Load().maxDescriptors;
    for (auto& c : clients) c->sendTo(RequestBytes(1, "f", "octet"), server);
    int served = 0, refused = 0;
    std::vector<udp::endpoint> tids(kClients);
    std::ostringstream wrong;
    for (int i = 0; i < kClients; ++i) {
        udp::endpoint from;
        const auto d = clients[static_cast<std::size_t>(i)]->receive(20000ms, &from);
        if (!d) {
            wrong << "client " << i << " heard nothing; ";
            continue;
        }
        if (OpcodeOf(*d) == 3) {
            ++served;
            tids[static_cast<std::size_t>(i)] = from;
            clients[static_cast<std::size_t>(i)]->sendTo(AckBytes(1), from);  // heard from, then held
            continue;
        }
        const std::string text(d->begin() + 4, d->end() - 1);
        if (OpcodeOf(*d) == 5 && Field16(*d) == 0 && text.find("out of resources") != std::string::npos) ++refused;
        else wrong << "client " << i << " got opcode " << OpcodeOf(*d) << " code " << Field16(*d) << " " << text << "; ";
    }
    for (int i = 0; i < kClients; ++i)
        if (tids[static_cast<std::size_t>(i)].port() != 0)
            clients[static_cast<std::size_t>(i)]->sendTo(ErrorBytes(0, "done"), tids[static_cast<std::size_t>(i)]);
    ClientOptions patient;
    patient.retries = 100;
    Client again(server, patient);
    const auto r = again.get("f");
    std::ostringstream report;
    if (served == 0 || refused == 0)
        report << "expected some served and some refused with a budget of " << budget << " descriptors: " << served
               << " served, " << refused << " refused; ";
    if (!r.ok) report << "serving did not recover: " << r.failure << "; ";
    report << wrong.str();
    std::fprintf(stderr, "[ figures  ] %d clients, a budget of %zu descriptors: %d served, %d told out of resources\n",
                 kClients, budget, served, refused);
    return report.str();
}

TEST(tftp_Load, ALowDescriptorLimitQueuesThenTellsOutOfResourcesAndServingRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not meaningful under the sanitizers (their runtime opens files of its own)";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto failure = ServeUnderALowDescriptorLimit();
            if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
