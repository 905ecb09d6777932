#pragma once
// The engine as the program runs it, for the real clients to talk to: a
// TTrivialFTPServer on loopback with port 0, serving a fresh temporary share
// directory through access handlers that open files the way the program's do.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Completion.h"
#include "tftp/TrivialFTPServer.h"
#include "toolkit/share/Share.h"

namespace tests {

/// One access event as the handler saw it.
struct Access {
    bool write = false;  ///< OnWriteFile (else OnReadFile)
    String requestedName;  ///< the name as the engine passed it in
    bool granted = false;  ///< the handler granted it with a stream
    String refusal;  ///< why it was refused, when it was
};

/// A server on a fresh share directory, plus a scratch directory for the
/// clients' local files; both are removed on destruction. Construction,
/// start() and destruction on the test's thread; the recording accessors are
/// safe from any thread.
class ShareServer {
public:
    /// Test thread. Creates the directories; the server is not started yet.
    ShareServer();
    /// Test thread. Stops the server (waiting for its handlers) and removes the directories.
    ~ShareServer();
    ShareServer(const ShareServer&) = delete;
    ShareServer& operator=(const ShareServer&) = delete;

    /// Test thread. One binding on every local address, port 0, then active;
    /// port() tells where it listens.
    void start();
    /// Test thread. Deactivates the server (idempotent).
    void stop();

    /// The port the server is bound to. Any thread, after start().
    std::uint16_t port() const { return port_; }
    /// The share directory (native path). Any thread.
    const std::filesystem::path& share() const { return share_; }
    /// A directory for the clients' local files. Any thread.
    const std::filesystem::path& local() const { return local_; }

    /// Waits until at least count completion events have arrived, or the
    /// deadline passes; returns whether they did. Any thread but the engine's.
    bool waitForCompletions(std::size_t count, std::chrono::milliseconds deadline);

    /// Waits until at least count transfers have each moved kProgressMark
    /// bytes through their stream (read or written), or the deadline passes;
    /// returns whether they did. Any thread but the engine's.
    bool waitForTransfersUnderWay(std::size_t count, std::chrono::milliseconds deadline);
    static constexpr std::int64_t kProgressMark = 1 << 20;  ///< bytes that make a transfer "under way"

    /// Every completion event so far, in order. Any thread.
    std::vector<Completion> completions() const;
    /// Every access event so far, in order. Any thread.
    std::vector<Access> accesses() const;
    /// Every OnStatus text so far, prefixed with its code. Any thread.
    std::vector<String> statusLines() const;
    /// Every datagram OnUDPRead reported (the requests, in practice). Any thread.
    std::vector<std::vector<std::uint8_t>> datagrams() const;

    /// The status lines, one a line, for failure messages. Any thread.
    std::string statusText() const;

private:
    class WatchedStream;
    void transferUnderWay();
    void onAccess(bool write, String& fileName, bool& grant, std::unique_ptr<TStream>& stream, bool& freeOnComplete);

    std::filesystem::path root_;
    std::filesystem::path share_;
    const ::Share shareRules_;  ///< share_ as the handlers read it, one for the server's life
    std::filesystem::path local_;
    std::unique_ptr<TTrivialFTPServer> server_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  ///< a completion, an access or a transfer under way was recorded
    std::vector<Completion> completions_;
    std::size_t underWay_ = 0;
    std::vector<Access> accesses_;
    std::vector<String> status_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
};

/// Writes size bytes of reproducible random content (tests::Pattern, seeded
/// by seed) to path and returns them. Any thread.
std::vector<std::uint8_t> WriteRandomFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed);

/// Writes bytes to path, replacing it. Any thread.
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

/// The whole content of path; throws when it cannot be read. Any thread.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);

/// Success when path holds exactly expected; otherwise a message with both
/// sizes and the first differing offset. Any thread.
::testing::AssertionResult HasContent(const std::filesystem::path& path, const std::vector<std::uint8_t>& expected);

}  // namespace tests
