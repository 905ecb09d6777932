#pragma once
// The real TFTP clients the tests run, and what a test needs to know to run
// one: where it is and which Debian package brings it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tests {

/// The command line that makes a client download remote (the name on the
/// server at host:port, host a literal IPv4 or IPv6 address) to local, or
/// upload local as remote, with the client's own extra arguments.
using TransferArgv = std::vector<std::string> (*)(const std::string& program, const std::string& host,
                                                  std::uint16_t port, bool upload, const std::string& remote,
                                                  const std::string& local, const std::vector<std::string>& args);

/// A client program from a Debian package.
struct ClientProgram {
    const char* program;  ///< the executable's name
    const char* package;  ///< the Debian package that installs it
    /// Arguments that make the right program print something naming itself,
    /// and that text: a same-named program from another package fails here.
    std::vector<std::string> identifyArgs;
    const char* identifyText;
    TransferArgv transferArgv;  ///< how to run one transfer with it
};

/// curl, built with TFTP.
extern const ClientProgram kCurl;
/// tftp-hpa's tftp: RFC 1350 only, no options.
extern const ClientProgram kTftpHpa;
/// atftp: blksize, tsize, timeout, windowsize.
extern const ClientProgram kAtftp;
/// Busybox's tftp applet: tsize, and blksize with -b.
extern const ClientProgram kBusyboxTftp;

/// The npm registry's "tftp" client (blksize, tsize, windowsize), run by
/// node through tests/interop/node-tftp.js; args are its options as
/// NAME=VALUE (windowSize=8, blockSize=1468).
extern const ClientProgram kNodeTftp;
/// Erlang/OTP's tftp client, run by erl; args are the TFTP options it asks
/// for as NAME=VALUE (tsize=0, blksize=1468), none by default.
extern const ClientProgram kErlangTftp;

/// Finds the client and checks it is the right one; on failure the message
/// names the Debian package to install. A missing client fails the test: the
/// interoperability evidence would otherwise be silently absent. Any thread.
::testing::AssertionResult LocateClient(const ClientProgram& client, std::string& path);

}  // namespace tests
