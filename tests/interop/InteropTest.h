#pragma once
// The base of every interoperability test: a fresh server on a fresh share,
// the client located (or the test failed with the package to install), and
// the checks that every transfer gets: the client succeeded, the engine
// raised one successful completion for it, and the file arrived byte-exact.
//
// INTEROP_SHOW_OUTPUT=1 in the environment prints every client's whole
// output and the server's status lines, passing or not.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/ChildProcess.h"
#include "tests/interop/Clients.h"
#include "tests/interop/ShareServer.h"

namespace tests {

// Every client's table sweeps 0, 511, 512 and 513 bytes (empty, one short of
// a block, exactly one block so the client must wait for the zero-length last
// DATA, one over) and kLargeSize, a few MiB that are no multiple of any block
// size used.

/// A few MiB, no multiple of any block size the tables use.
inline constexpr std::size_t kLargeSize = 3 * 1024 * 1024 + 1001;
/// More than 65535 blocks of 512 bytes: the block number wraps to 0.
inline constexpr std::size_t kRolloverSize = 65536ull * 512 * 17 / 16 + 100;

/// An option and its value, as a table row names them.
using Option = std::pair<std::string, std::string>;

/// A read or write request as a client sent it.
struct Request {
    int opcode = 0;  ///< 1 RRQ, 2 WRQ
    std::string fileName;  ///< as sent
    std::string mode;  ///< as sent (case kept)
    std::map<std::string, std::string> options;  ///< names lowercased
};

/// Parses an RRQ or WRQ datagram; nullopt for anything else. Any thread.
std::optional<Request> ParseRequest(const std::vector<std::uint8_t>& datagram);

/// Stands for the row's file size among the values a request must carry.
inline constexpr const char* kSizeValue = "<size>";

/// One transfer of a client's table: a file of random content of size bytes,
/// downloaded or uploaded with the client's own extra arguments, and what the
/// client's request must have asked for, so that a row cannot pass without
/// exercising what it names.
struct TransferRow {
    const char* label;  ///< the test's name suffix
    bool upload = false;  ///< a WRQ (else an RRQ)
    std::size_t size = 0;  ///< the file's size in bytes
    std::vector<std::string> args;  ///< the client's arguments for this row
    std::vector<Option> asks = {};  ///< options (lowercase) and values the request carries
    bool asksNothing = false;  ///< the request carries no options at all
    std::vector<Option> grants = {};  ///< options the client reports the server's OACK granted
    std::chrono::milliseconds timeout = std::chrono::seconds(30);  ///< the client is killed after this
};

/// Rows print as their label in test listings and failure messages.
inline void PrintTo(const TransferRow& row, std::ostream* os) { *os << row.label; }

/// A test with one client and one server. Everything runs on the test's
/// thread but the engine's handlers, which only record (ShareServer.h).
class InteropTest : public ::testing::Test {
protected:
    /// Locates client (the test fails naming its package when it is missing)
    /// and starts the server.
    explicit InteropTest(const ClientProgram& client) : client_(client) {}

    void SetUp() override;

    /// Runs argv with timeout and checks the whole transfer: the client exited
    /// with 0, the engine raised exactly one more completion event, successful,
    /// of the right direction, with the peer in plain form, and for an upload
    /// with no stream handed back (the handler asked the engine to release
    /// it). The file itself is the caller's to compare.
    ::testing::AssertionResult transfers(const std::vector<std::string>& argv, bool upload,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Runs argv and checks that the request was refused: the client reports
    /// failure (a non-zero exit status unless failureText is given, for clients
    /// whose status does not tell), it ended by itself, and no transfer
    /// started. The result is left in lastRun_ for further checks.
    ::testing::AssertionResult isRefused(const std::vector<std::string>& argv, const char* failureText = nullptr);

    /// The client's command line for a transfer of remote (the name on the
    /// server) to or from local, with the row's arguments.
    std::vector<std::string> transferArgv(bool upload, const std::string& remote, const std::string& local,
                                          const std::vector<std::string>& args = {}) const {
        return client_.transferArgv(program_, "127.0.0.1", server_.port(), upload, remote, local, args);
    }

    /// The options of the server's OACK as the client's output reports them
    /// (names lowercased), or nullopt when the output shows none: the client
    /// prints no such thing, or the server sent no OACK.
    virtual std::optional<std::map<std::string, std::string>> reportedOack(const std::string& output) const;

    /// Runs one table row through transferArgv and checks it all: the
    /// transfer (as transfers()), the file byte-exact at the far end, the name,
    /// the mode and the options of the request.
    void runRow(const TransferRow& row);

    /// The most recent request the server saw, for checking what the client
    /// negotiated; fails the test when there is none.
    Request lastRequest() const;

    /// A message with the last run and the server's status lines.
    std::string context() const;

    const ClientProgram& client_;
    std::string program_;  ///< the client's absolute path
    ShareServer server_;
    ChildResult lastRun_;
};

}  // namespace tests
