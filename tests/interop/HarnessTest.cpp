// The harness itself: the bound on every client run (a hung client is killed
// at its deadline and its output still reaches the failure message), and a
// missing client failing with the package to install.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/interop/ChildProcess.h"
#include "tests/interop/Clients.h"

using namespace tests;
using namespace std::chrono_literals;

TEST(interop_ChildProcess, ReportsStatusAndBothOutputStreams) {
    ChildResult r = RunChild({"/bin/sh", "-c", "echo to-out; echo to-err >&2; exit 3"}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.succeeded());
    EXPECT_NE(r.output.find("to-out"), std::string::npos) << r.describe();
    EXPECT_NE(r.output.find("to-err"), std::string::npos) << r.describe();
}

TEST(interop_ChildProcess, KillsAChildThatOutlivesItsDeadline) {
    ChildResult r = RunChild({"/bin/sh", "-c", "echo started; exec sleep 60"}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_NE(r.output.find("started"), std::string::npos) << r.describe();
}

TEST(interop_ChildProcess, MissingProgramIsReportedNotThrown) {
    ChildResult r = RunChild({"/nonexistent/tftp-client"}, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
}

TEST(interop_LocateClient, MissingClientFailsNamingItsPackage) {
    const ClientProgram ghost{"no-such-tftp-client", "ghost-tftp", {"--version"}, "ghost", nullptr};
    std::string path;
    auto located = LocateClient(ghost, path);
    EXPECT_FALSE(located);
    EXPECT_NE(std::string(located.message()).find("install the Debian package 'ghost-tftp'"), std::string::npos)
        << located.message();
}

TEST(interop_LocateClient, SameNamedProgramFromAnotherPackageIsNotTaken) {
    // /bin/sh exists but is no TFTP client: its output lacks the identifying text.
    const ClientProgram impostor{"sh", "tftp-hpa", {"-c", "echo not a tftp client"}, "tftp-hpa", nullptr};
    std::string path;
    auto located = LocateClient(impostor, path);
    EXPECT_FALSE(located);
    EXPECT_NE(std::string(located.message()).find("tftp-hpa"), std::string::npos) << located.message();
}
