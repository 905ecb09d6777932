// Faults under the engine: streams that fail mid-transfer, a real file
// system that fills up, descriptors running out, and requests repeated by a
// client whose first answer was lost.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Support.h"
#include "toolkit/rtl/FileStream.h"

using namespace reliability;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct StreamFault {
    const char* what;
    bool upload;
    Fault fault;
    int code;  ///< the ERROR code the client must get
};

TEST(reliability_Faults, AStreamFailingMidTransferGivesTheClientTheRightError) {
    const StreamFault cases[] = {
        {"upload, disk full", true, {5000, std::make_error_code(std::errc::no_space_on_device)}, 3},
        {"upload, file too large", true, {5000, std::make_error_code(std::errc::file_too_large)}, 3},
        {"upload, I/O error", true, {5000, std::make_error_code(std::errc::io_error)}, 0},
        {"upload, a foreign exception", true, {5000, {}, true}, 0},
        {"upload, failing at the first byte", true, {0, std::make_error_code(std::errc::no_space_on_device)}, 3},
        {"download, I/O error", false, {5000, std::make_error_code(std::errc::io_error)}, 0},
        {"download, permission lost", false, {5000, std::make_error_code(std::errc::permission_denied)}, 2},
        {"download, a foreign exception", false, {5000, {}, true}, 0},
        {"download, failing at the first read", false, {0, std::make_error_code(std::errc::io_error)}, 0},
    };
    Engine e(kLossTuning);
    for (const auto& c : cases) {
        e.faults[c.what] = c.fault;
        if (!c.upload) e.files[c.what] = Pattern(20000, 5);
    }
    e.files["fine"] = Pattern(20000, 6);
    e.start();
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool windowed : {false, true}) {
            Client client(e.endpoint());
            ClientOptions o;
            if (windowed) o.options = {{"windowsize", "4"}};
            const auto r = c.upload ? client.put(c.what, Pattern(20000, 7), o) : client.get(c.what, o);
            EXPECT_FALSE(r.ok);
            ASSERT_TRUE(r.error) << "no ERROR: " << r.failure;
            EXPECT_EQ(r.error->code, c.code) << r.error->message;
            // A clear text: more than the bare code's name.
            EXPECT_GT(r.error->message.size(), 10u) << r.error->message;
            ASSERT_TRUE(e.waitCompletions(++n));
            EXPECT_FALSE(e.completionList().back().success);
            // Right after, the server serves.
            Client next(e.endpoint());
            const auto ok = next.get("fine");
            ASSERT_TRUE(ok.ok) << ok.failure;
            ASSERT_TRUE(e.waitCompletions(++n));
        }
        if (c.upload) {
            EXPECT_EQ(e.stored(c.what), "<not stored>") << "a failed upload was committed";
        }
    }
    e.server.SetActive(false);
    EXPECT_EQ(e.ledger->created, e.ledger->released);
}

// A repeated request (the client's first answer was lost, so it asked again
// from the same port) is the same transfer, not a second one.
TEST(reliability_Duplicates, ARepeatedRequestFromTheSameClientPortStartsOneTransfer) {
    Engine e(kLossTuning);
    e.server.Tuning().MaxRetries = 3;
    e.files["dup"] = Pattern(3000, 8);
    e.start();
    Client client(e.endpoint());
    client.send(RequestBytes(1, "dup", "octet"));
    client.send(RequestBytes(1, "dup", "octet"));
    asio::ip::udp::endpoint tid, from;
    std::string got;
    std::set<asio::ip::udp::endpoint> tids;
    for (std::uint16_t expect = 1;;) {
        auto d = client.receive(2s, &from);
        ASSERT_TRUE(d);
        tids.insert(from);
        if (tid == asio::ip::udp::endpoint()) tid = from;
        if (from != tid || OpcodeOf(*d) != 3 || Field16(*d) != expect) continue;
        got.append(d->begin() + 4, d->end());
        client.sendTo(AckBytes(expect), tid);
        if (d->size() - 4 < 512) break;
        ++expect;
    }
    EXPECT_TRUE(got == e.files["dup"]);
    ASSERT_TRUE(e.waitCompletions(1));
    // Long enough for a second transfer's retries (25+50+100+100 ms) to run out.
    EXPECT_FALSE(e.waitCompletions(2, 2s)) << "a second transfer ran and failed:\n" << e.statusText();
    EXPECT_EQ(tids.size(), 1u) << "DATA came from more than one TID";
    EXPECT_TRUE(e.completionList().at(0).success);
}

/// Runs body in a child process with a mount namespace of its own; the
/// child's report (empty for success) comes back through a pipe. Skips when
/// the namespace cannot be made (not root, or a container without the right).
std::string InOwnMountNamespace(const std::function<std::string()>& body, std::string& skip) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string report;
        if (::unshare(CLONE_NEWNS) != 0) {
            report = "SKIP unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = "SKIP making / private: " + std::string(std::strerror(errno));
        } else {
            try {
                report = body();
            } catch (const std::exception& ex) {
                report = std::string("exception: ") + ex.what();
            }
        }
        (void)!::write(pipefd[1], report.data(), report.size());
        ::close(pipefd[1]);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buf[4096];
    for (ssize_t k; (k = ::read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(k));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child died (signal " + std::to_string(WTERMSIG(status)) + ")\n" + report;
    if (report.rfind("SKIP ", 0) == 0) {
        skip = report.substr(5);
        return {};
    }
    return report;
}

// A real upload onto a real, tiny file system: the client hears ERROR 3, the
// staged temporary file is gone and the file it would have replaced is whole.
TEST(reliability_Faults, AFullFileSystemGivesError3AndKeepsTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    std::string skip;
    const auto report = InOwnMountNamespace(
        [] {
            std::ostringstream fail;
            const fs::path dir = fs::temp_directory_path() / ("tftp-full-" + std::to_string(::getpid()));
            fs::create_directories(dir);
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
                return "SKIP mounting a tmpfs: " + std::string(std::strerror(errno));
            const std::string old = Pattern(40000, 9);
            std::ofstream(dir / "keep.bin", std::ios::binary) << old;
            {
                Engine e(kLossTuning);
                e.server.OnWriteFile = [&](TObject*, String& name, const TPeerInfo&, bool& grant,
                                           std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
                    try {
                        stream = std::make_unique<TFileStream>((dir / name).string(), fmCreate);
                        grant = true;
                        freeOnComplete = true;
                    } catch (const EStreamError&) {
                        grant = false;
                    }
                };
                e.start();
                for (bool announce : {false, true}) {
                    Client c(e.endpoint());
                    ClientOptions o;
                    if (announce) o.options = {{"tsize", "600000"}};
                    const auto r = c.put("keep.bin", Pattern(600000, 10), o);
                    if (r.ok) fail << "an upload larger than the file system succeeded\n";
                    else if (!r.error) fail << "no ERROR: " << r.failure << "\n";
                    else if (r.error->code != 3) fail << "ERROR " << r.error->code << " " << r.error->message << ", not 3\n";
                }
                // An upload the client abandons half-way (ERROR after ten
                // blocks) is not published either.
                {
                    Client c(e.endpoint());
                    c.send(RequestBytes(2, "keep.bin", "octet"));
                    asio::ip::udp::endpoint tid;
                    auto ack = c.receive(2s, &tid);
                    if (!ack || OpcodeOf(*ack) != 4) fail << "no ACK 0 for the abandoned upload\n";
                    for (std::uint16_t b = 1; ack && b <= 10; ++b) {
                        c.sendTo(DataBytes(b, Pattern(512, b)), tid);
                        ack = c.receive(2s);
                    }
                    c.sendTo(ErrorBytes(0, "client gave up"), tid);
                }
                if (!e.waitCompletions(3)) fail << "completion events missing\n";
            }
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
            if (left != std::vector<std::string>{"keep.bin"}) {
                fail << "the share holds:";
                for (const auto& l : left) fail << " " << l;
                fail << "\n";
            }
            std::string now;
            {
                std::ifstream in(dir / "keep.bin", std::ios::binary);
                now.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            if (now != old) fail << "the old file changed: " << now.size() << " bytes\n";
            if (::umount(dir.c_str()) != 0) fail << "umount: " << std::strerror(errno) << "\n";
            else fs::remove(dir);
            return fail.str();
        },
        skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(report, "");
}

// One spoofable WRQ must not reserve the share's disk: an announced size
// that does not leave a margin free is refused at once with ERROR 3, and
// one that fits reserves nothing until the client's first DATA.
TEST(reliability_Faults, AnAnnouncedUploadSizeReservesNothingBeforeDataAndNeverTheWholeDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    std::string skip;
    const auto report = InOwnMountNamespace(
        [] {
            std::ostringstream fail;
            const fs::path dir = fs::temp_directory_path() / ("tftp-reserve-" + std::to_string(::getpid()));
            fs::create_directories(dir);
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
                return "SKIP mounting a tmpfs: " + std::string(std::strerror(errno));
            const auto freeBytes = [&] {
                struct statvfs v {};
                ::statvfs(dir.c_str(), &v);
                return static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize);
            };
            const std::int64_t before = freeBytes();
            {
                Engine e(kLossTuning);
                e.server.Tuning().MaxRetries = 200;  // the stalled request stays while we look
                e.server.OnWriteFile = [&](TObject*, String& name, const TPeerInfo&, bool& grant,
                                           std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
                    stream = std::make_unique<TFileStream>((dir / name).string(), fmCreate);
                    grant = true;
                    freeOnComplete = true;
                };
                e.start();
                struct Row {
                    const char* what;
                    std::string tsize;
                    int answer;  ///< 6: OACK, else the ERROR code
                } rows[] = {
                    {"2^62 bytes", std::to_string(std::int64_t{1} << 62), 3},
                    {"all the free space", std::to_string(before), 3},
                    {"inside the margin", std::to_string(before - before / 40), 3},
                    {"three quarters of it", std::to_string(before * 3 / 4), 6},
                };
                std::vector<std::unique_ptr<Client>> stalled;
                for (const auto& r : rows) {
                    auto c = std::make_unique<Client>(e.endpoint());
                    c->send(RequestBytes(2, std::string("big-") + std::to_string(stalled.size()), "octet", {{"tsize", r.tsize}}));
                    const auto d = c->receive(5s);
                    if (!d) fail << r.what << ": no answer\n";
                    else if (r.answer == 6 && OpcodeOf(*d) != 6) fail << r.what << ": no OACK, opcode " << OpcodeOf(*d) << "\n";
                    else if (r.answer != 6 && (OpcodeOf(*d) != 5 || Field16(*d) != r.answer))
                        fail << r.what << ": opcode " << OpcodeOf(*d) << " code " << Field16(*d) << ", not ERROR " << r.answer << "\n";
                    stalled.push_back(std::move(c));
                }
                // The granted request waits for DATA that never comes: nothing reserved.
                const std::int64_t during = freeBytes();
                if (before - during > 64 * 1024)
                    fail << "a request with no DATA reserved " << (before - during) << " bytes\n";
                // A real upload that announces its size still gets it.
                Client c(e.endpoint());
                ClientOptions o;
                o.options = {{"tsize", "1000000"}};
                const auto put = c.put("real.bin", Pattern(1000000, 3), o);
                if (!put.ok) fail << "an upload that fits failed: " << put.failure << "\n";
            }
            if (::umount2(dir.c_str(), MNT_DETACH) != 0) fail << "umount: " << std::strerror(errno) << "\n";
            else fs::remove(dir);
            return fail.str();
        },
        skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(report, "");
}

/// Lowers the soft descriptor limit for a scope, and restores it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { restore(); }
    void restore() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Descriptors run out while a transfer is half done: new requests are
// refused with an ERROR, the running transfer finishes, and once
// descriptors are free again the server serves.
TEST(reliability_Faults, OutOfDescriptorsRefusesNewRequestsFinishesRunningOnesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // UBSan's type checks open a pipe to probe memory and report false
    // faults once the process has no descriptor left; TSan needs its own too.
    GTEST_SKIP() << "not meaningful under the sanitizers: their runtime needs descriptors of its own";
#endif
    Engine e(kLossTuning);
    const std::string file = Pattern(30 * 512 + 3, 11);
    e.files["f"] = file;
    e.server.Tuning().MaxRetries = 40;  // the running transfer waits for us while we probe
    e.start();
    // Everything the test itself needs is opened before the limit drops.
    Client running(e.endpoint());
    std::vector<std::unique_ptr<Client>> refused;
    for (int i = 0; i < 5; ++i) refused.push_back(std::make_unique<Client>(e.endpoint()));
    running.send(RequestBytes(1, "f", "octet"));
    asio::ip::udp::endpoint tid;
    std::string got;
    std::uint16_t expect = 1;
    const auto step = [&](int blocks) {
        for (int k = 0; k < blocks; ++k) {
            auto d = running.receive(2s, &tid);
            if (!d) return false;
            if (OpcodeOf(*d) != 3) return false;
            if (Field16(*d) != expect) { --k; continue; }
            got.append(d->begin() + 4, d->end());
            running.sendTo(AckBytes(expect), tid);
            if (d->size() - 4 < 512) return true;
            ++expect;
        }
        return true;
    };
    ASSERT_TRUE(step(10));
    {
        // The lowest free descriptor number is the next one the kernel would
        // hand out: a limit there makes every new one fail with EMFILE.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        DescriptorLimit limit(static_cast<rlim_t>(lowestFree));
        ASSERT_TRUE(limit.ok());
        for (auto& c : refused) {
            c->send(RequestBytes(1, "f", "octet"));
            auto reply = c->receive(2s);
            ASSERT_TRUE(reply) << "a request got no answer while descriptors ran out";
            EXPECT_EQ(OpcodeOf(*reply), 5) << "a transfer started without a descriptor?";
            EXPECT_GT(reply->size(), 10u) << "the ERROR says why";
        }
        ASSERT_TRUE(step(10)) << "the running transfer stalled while descriptors ran out";
    }
    ASSERT_TRUE(step(100));
    EXPECT_TRUE(got == file);
    Client after(e.endpoint());
    const auto r = after.get("f", ClientOptions{"octet", {{"windowsize", "8"}}});
    ASSERT_TRUE(r.ok) << "service did not resume: " << r.failure;
    ASSERT_TRUE(e.waitCompletions(2 + refused.size()));
    e.server.SetActive(false);
    EXPECT_EQ(e.ledger->created, e.ledger->released);
    int ok = 0;
    for (const auto& c : e.completionList()) ok += c.success;
    EXPECT_EQ(ok, 2) << e.statusText();
}

}  // namespace
