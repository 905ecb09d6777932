// The bound on every client run: a hung client is killed at its deadline and
// its output still reaches the failure message.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/interop/ChildProcess.h"

using namespace std::chrono_literals;

TEST(ChildProcess, ReportsStatusAndBothOutputStreams)
{
    TChildResult r = RunChild({"/bin/sh", "-c", "echo to-out; echo to-err >&2; exit 3"}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_NE(r.output.find("to-out"), std::string::npos) << r.Describe();
    EXPECT_NE(r.output.find("to-err"), std::string::npos) << r.Describe();
}

TEST(ChildProcess, KillsAChildThatOutlivesItsDeadline)
{
    TChildResult r = RunChild({"/bin/sh", "-c", "echo started; exec sleep 60"}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_NE(r.output.find("started"), std::string::npos) << r.Describe();
}

TEST(ChildProcess, MissingProgramIsReportedNotThrown)
{
    TChildResult r = RunChild({"/nonexistent/tftp-client"}, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.Succeeded());
}
