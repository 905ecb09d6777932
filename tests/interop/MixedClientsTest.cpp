// All four clients against one server at once: transfers run side by side
// on the engine's threads, and a stop in the middle reaches every client.
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "tests/interop/Host.h"
#include "tests/interop/InteropTest.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

const ClientProgram* const kAllClients[] = {&kCurl, &kTftpHpa, &kAtftp, &kBusyboxTftp};

struct Job {
    const ClientProgram* client;
    bool upload;
    std::filesystem::path target;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> argv;
    ChildResult result;
};

class interop_MixedClients : public ::testing::Test {
protected:
    void SetUp() override {
        for (const ClientProgram* client : kAllClients) ASSERT_TRUE(LocateClient(*client, programs_[client]));
    }

    // Adds a transfer of a fresh file of size bytes; downloads may share
    // one source file (sharedSource) to show that readers do not exclude
    // each other.
    Job& addJob(const ClientProgram& client, bool upload, std::size_t size, const std::string& sharedSource = {},
                const std::string& host = "127.0.0.1") {
        const std::string name = std::string(client.package) + "-" + std::to_string(jobs_.size()) + ".bin";
        Job& job = jobs_.emplace_back();
        job.client = &client;
        job.upload = upload;
        std::string remote = name;
        std::filesystem::path source = (upload ? server_.local() : server_.share()) / name;
        if (!sharedSource.empty() && !upload) {
            remote = sharedSource;
            source = server_.share() / sharedSource;
        }
        job.target = (upload ? server_.share() : server_.local()) / name;
        if (std::filesystem::exists(source)) job.bytes = ReadFileBytes(source);
        else job.bytes = WriteRandomFile(source, size, jobs_.size());
        job.argv = client.transferArgv(programs_[&client], host, server_.port(), upload, remote,
                                       (upload ? source : job.target).string(), {});
        return job;
    }

    // Runs every job's client at once, each on a thread of its own, each
    // bounded by timeout.
    void runAll(std::chrono::milliseconds timeout) {
        std::vector<std::thread> threads;
        for (Job& job : jobs_) threads.emplace_back([&job, timeout] { job.result = RunChild(job.argv, timeout); });
        for (auto& t : threads) t.join();
    }

    std::map<const ClientProgram*, std::string> programs_;
    ShareServer server_;
    std::vector<Job> jobs_;
};

TEST_F(interop_MixedClients, ManyTransfersAtOnceAllArriveByteExact) {
    server_.start();
    for (int round = 0; round < 4; ++round) {
        for (const ClientProgram* client : kAllClients) {
            addJob(*client, false, 300 * 1024 + 17 * jobs_.size(), round % 2 == 0 ? "shared.bin" : "");
            addJob(*client, true, 300 * 1024 + 17 * jobs_.size());
        }
    }
    runAll(60s);

    for (const Job& job : jobs_) {
        EXPECT_TRUE(job.result.succeeded()) << job.result.describe();
        EXPECT_TRUE(HasContent(job.target, job.bytes)) << job.result.commandLine;
    }
    ASSERT_TRUE(server_.waitForCompletions(jobs_.size(), 10s)) << server_.statusText();
    auto completions = server_.completions();
    EXPECT_EQ(completions.size(), jobs_.size());
    std::size_t uploads = 0;
    for (const Completion& c : completions) {
        EXPECT_TRUE(c.success);
        uploads += c.write;
    }
    EXPECT_EQ(uploads, jobs_.size() / 2);
}

// The one binding with no address serves IPv6 too; each client reaches it
// at ::1 and is reported by its IPv6 address.
TEST_F(interop_MixedClients, EveryClientOverIPv6Loopback) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    server_.start();
    for (const ClientProgram* client : kAllClients) {
        addJob(*client, false, 100 * 1024 + 3, {}, "::1");
        addJob(*client, true, 100 * 1024 + 5, {}, "::1");
    }
    runAll(30s);
    for (const Job& job : jobs_) {
        EXPECT_TRUE(job.result.succeeded()) << job.result.describe();
        EXPECT_TRUE(HasContent(job.target, job.bytes)) << job.result.commandLine;
    }
    ASSERT_TRUE(server_.waitForCompletions(jobs_.size(), 10s)) << server_.statusText();
    for (const Completion& c : server_.completions()) {
        EXPECT_TRUE(c.success);
        EXPECT_EQ(c.peer.PeerIP, "::1");
    }
}

// A client's own retries would keep it waiting for half a minute or more; an
// ERROR from the stopping server ends it at once. The deadline given to the
// clients lies between the two, so a client that is not told is caught.
TEST_F(interop_MixedClients, StopInTheMiddleTellsEveryClient) {
    server_.start();
    for (const ClientProgram* client : kAllClients) addJob(*client, false, kRolloverSize / 2);
    addJob(kCurl, true, kRolloverSize / 2);
    addJob(kBusyboxTftp, true, kRolloverSize / 2);

    std::thread clients([this] { runAll(15s); });
    const bool underWay = server_.waitForTransfersUnderWay(jobs_.size(), 30s);
    server_.stop();
    clients.join();
    ASSERT_TRUE(underWay) << "not every transfer got going\n" << server_.statusText();

    for (const Job& job : jobs_) {
        const ChildResult& r = job.result;
        if (std::getenv("INTEROP_SHOW_OUTPUT") != nullptr) std::cout << r.describe() << std::endl;
        EXPECT_TRUE(r.started && !r.timedOut && r.signal == 0) << "the client was not told that the server stopped\n"
                                                               << r.describe();
        // tftp-hpa exits with 0 whatever happened; it prints the ERROR it got.
        if (job.client == &kTftpHpa) {
            EXPECT_NE(r.output.find("Error code"), std::string::npos) << r.describe();
        } else {
            EXPECT_NE(r.exitCode, 0) << r.describe();
        }
        if (job.upload) {
            EXPECT_FALSE(std::filesystem::exists(job.target)) << "an aborted upload was published: " << job.target;
        }
    }
    // SetActive(false) returns after every completion event has been raised.
    auto completions = server_.completions();
    EXPECT_EQ(completions.size(), jobs_.size()) << server_.statusText();
    for (const Completion& c : completions)
        EXPECT_FALSE(c.success) << "a transfer cut short by the stop reported success";
}

}  // namespace
