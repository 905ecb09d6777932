#pragma once
// Running a real TFTP client as a child process, bounded in time, with its
// output kept for the failure message.
#include <chrono>
#include <string>
#include <vector>

namespace tests {

/// What became of one child process.
struct ChildResult {
    bool started = false;  ///< the program could be executed at all
    bool timedOut = false;  ///< it outlived its deadline and was killed
    int exitCode = -1;  ///< exit status when it exited normally, else -1
    int signal = 0;  ///< the signal that ended it, else 0
    std::string output;  ///< stdout and stderr, interleaved as written
    std::string commandLine;  ///< the argv joined with blanks, for messages

    /// true when the child exited by itself with status 0. Any thread.
    bool succeeded() const { return started && !timedOut && signal == 0 && exitCode == 0; }

    /// A paragraph for a failure message: the command, how it ended, its output. Any thread.
    std::string describe() const;
};

/// Starts argv[0] (an absolute path, or a name looked up on PATH) with argv,
/// standard input from /dev/null, the C locale, and no descriptor of ours
/// beyond its standard output and error, which both go to one pipe. Waits for
/// it to end for at most timeout; when the deadline passes the child is killed
/// by its PID with SIGKILL and reaped. Any thread; one call runs one child.
ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tests
