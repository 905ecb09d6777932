#pragma once
// The listening sockets: binding them, draining what arrives, and the triage
// of each datagram: a request goes to Admission; a malformed request gets
// ERROR 4; anything else (DATA, ACK, ERROR, noise) is never answered, only
// counted in a status line, so no peer that answers everything it gets (a
// daytime or chargen service behind a spoofed source) can start a loop.
// Every ERROR leaves from a fresh port (a new TID, as for any answer in RFC
// 1350), so what a peer says back never reaches the listening port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tftp/Admission.h"
#include "tftp/EventThreads.h"
#include "tftp/InFlight.h"
#include "tftp/NoteGate.h"
#include "tftp/ServerEvents.h"
#include "tftp/StopFlag.h"

namespace tftp {

class Listeners {
public:
    /// io: the listening thread's io_context, which Admission also opens
    /// transfer sockets on. Each datagram is triaged on eventThreads,
    /// counted in inflight; none is read once stopping is raised. Those,
    /// io, events and admission outlive this. Controlling thread.
    Listeners(asio::io_context& io, const TTFTPTuning& tuning, bool broadcast, ServerEvents& events,
              EventThreads& eventThreads, InFlight& inflight, const StopFlag& stopping, Admission& admission);
    /// Joins the listening thread if stop() did not. Controlling thread.
    ~Listeners();

    /// Binds one listening socket; throws Exception with a clear message.
    /// Controlling thread, before start.
    void bind(const TSocketBinding& wanted);
    /// Reports each binding and each warning found while binding and waits
    /// until those events have been raised (calling pump meanwhile, as stop
    /// does), then starts draining and the listening thread. Controlling
    /// thread, once.
    void start(const std::function<void()>& pump);
    /// Closes every listening socket and waits until they are closed, so no
    /// datagram task starts after. Controlling thread.
    void close();
    /// Lets the listening thread run out and joins it. Controlling thread, after close.
    void finish();
    /// The ports bound, in binding order. Controlling thread.
    std::vector<std::uint16_t> ports() const;
    /// Datagrams dropped unread because the event threads had
    /// `Tuning().MaxQueuedDatagrams` waiting already. Any thread.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    struct Socket {
        explicit Socket(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        TSocketBinding binding;
        bool dualStack = false;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
        asio::ip::udp::endpoint from;
    };

    /// Waits for readiness, then drains a bounded number of datagrams.
    /// Listening thread.
    void receive(Socket& l);
    /// A datagram taken from l at `arrived`: answered, admitted or noted.
    /// Event thread.
    void triage(Socket& l, std::vector<std::uint8_t> data, asio::ip::udp::endpoint from, asio::ip::address to,
                std::chrono::steady_clock::time_point arrived);
    /// Sends an ERROR to `to` from a fresh socket bound to `local` (the
    /// address the datagram came to), from l's socket only when no fresh one
    /// can be had. Any thread (posted to the listening thread).
    void reply(Socket& l, const asio::ip::udp::endpoint& to, const asio::ip::address& local, ErrorCode code,
               const std::string& text);
    /// Why a datagram from peer can never be answered (port 0, a
    /// broadcast or multicast source, the unspecified address), or null.
    /// Event thread.
    const char* unanswerable(const asio::ip::udp::endpoint& peer);
    /// A status line for a datagram not served, at most one a second: the
    /// ones in between are counted into the next line. Event thread.
    void noteIgnored(const std::string& peer, const std::string& reason, std::optional<ErrorCode> told);
    /// Reports datagrams dropped since the last report, at most once a
    /// second. Event thread.
    void noteDropped();

    const TTFTPTuning& tuning_;
    const bool broadcast_;
    ServerEvents& events_;
    EventThreads& eventThreads_;
    InFlight& inflight_;
    const StopFlag& stopping_;
    Admission& admission_;
    asio::io_context& io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::string> warnings_;  ///< found while binding, reported once serving

    const std::size_t maxQueued_;
    std::atomic<std::size_t> queued_{0};     ///< datagram tasks posted, not yet run
    std::atomic<std::size_t> queuedBytes_{0};  ///< their bytes
    static constexpr std::size_t kMaxQueuedBytes = 16u << 20;
    std::atomic<std::uint64_t> dropped_{0};  ///< datagrams dropped while the queue was full
    std::mutex notes_;                       ///< guards the rate limits below
    NoteGate ignoredNote_;
    std::uint64_t ignoredSinceNote_ = 0;     ///< not reported yet
    CountedNote droppedNote_;
    std::mutex broadcastMutex_;  ///< guards the two below
    std::vector<asio::ip::address_v4> broadcasts_;  ///< the interfaces' subnet broadcast addresses
    std::chrono::steady_clock::time_point broadcastReadAt_{};
};

}  // namespace tftp
