#pragma once
// The listening sockets: binding them, draining what arrives, and the triage
// of each datagram: a request goes to Admission; an ERROR is never
// answered; anything else gets ERROR 4 or 5 and a status line.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tftp/Admission.h"
#include "tftp/ServerEvents.h"

namespace tftp {

class Listeners {
public:
    /// io: the listening thread's io_context, which Admission also opens
    /// transfer sockets on. io, events and admission outlive this.
    /// Controlling thread.
    Listeners(asio::io_context& io, const TTFTPTuning& tuning, bool broadcast, ServerEvents& events,
              Admission& admission);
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
    /// Event thread.
    void triage(Socket& l, std::vector<std::uint8_t> data, asio::ip::udp::endpoint from, asio::ip::address to);
    /// Sends an ERROR from l's socket. Any thread (posted to the listening thread).
    void reply(Socket& l, const asio::ip::udp::endpoint& to, ErrorCode code, const std::string& text);

    const TTFTPTuning& tuning_;
    const bool broadcast_;
    ServerEvents& events_;
    Admission& admission_;
    asio::io_context& io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::string> warnings_;  ///< found while binding, reported once serving
};

}  // namespace tftp
