#include "tftp/TrivialFTPServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "tftp/HandlerPool.h"
#include "tftp/Net.h"
#include "tftp/Options.h"
#include "tftp/Packet.h"
#include "tftp/Session.h"
#include "tftp/Status.h"
#include "toolkit/rtl/WinPath.h"

using asio::ip::udp;

namespace tftp {
namespace {

/// A v4 client on the dual-stack socket arrives as ::ffff:a.b.c.d; it is
/// reported and served as the IPv4 address it is.
udp::endpoint Unmapped(const udp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port()};
    return ep;
}

std::string EndpointText(const udp::endpoint& ep) {
    const auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                     : a.to_string() + ":" + std::to_string(ep.port());
}

void Report(const char* where, const std::string& what) {
    // The last resort when the status handler itself fails: it cannot be
    // told through itself.
    std::cerr << "TTrivialFTPServer: " << where << ": " << what << std::endl;
}

bool AsksFor(const std::vector<Option>& options, std::string_view name) {
    return std::any_of(options.begin(), options.end(), [&](const Option& o) { return EqualsNoCase(o.name, name); });
}

}  // namespace
}  // namespace tftp

using namespace tftp;

namespace {

struct Runtime;

/// A request being served, from its arrival until its transfer's result is
/// final. RFC 1350 names a transfer by its TID pair: the same request again
/// from the client's TID while it runs is that client retransmitting it
/// (its first answer was lost or late), not a new transfer.
struct RequestClaim {
    RequestClaim(Runtime& rt, std::string k) : runtime(rt), key(std::move(k)) {}
    RequestClaim(const RequestClaim&) = delete;
    RequestClaim& operator=(const RequestClaim&) = delete;
    ~RequestClaim();
    Runtime& runtime;
    std::string key;
    bool handedOver = false;  ///< the session releases it when its result is final
};

/// One transfer thread: an io_context, the sessions on it, and nothing
/// shared with the other workers.
struct Worker final : SessionHost {
    explicit Worker(Runtime& rt) : runtime(rt), guard(asio::make_work_guard(io)) {
        // Asio builds an io_context's reactor (its epoll and wake-up
        // descriptors) with the first socket or timer. Doing it now means a
        // shortage of descriptors later refuses one request instead of
        // failing a worker's setup halfway, and keeps that cost off the
        // first request.
        udp::socket socket(io);
        asio::steady_timer timer(io);
    }

    void transferEnded(const std::shared_ptr<Session>& session) override;
    void transferProgress(const Session& session) override;
    void sessionClosed(Session& session) override;
    // Lingering uploads (dallying to re-ACK) do not count: they hardly ever
    // wake up.
    bool alone(const Session&) const override { return running <= 1; }
    void abortAll();

    Runtime& runtime;
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::unordered_set<std::shared_ptr<Session>> sessions;  // this thread only
    std::size_t running = 0;  ///< sessions whose result is not final yet; this thread only
};

struct Listener {
    explicit Listener(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    TSocketBinding binding;
    bool dualStack = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    udp::endpoint from;
};

/// Everything that lives while the server is active. Built by
/// SetActive(true), torn down by SetActive(false).
struct Runtime {
    Runtime(TTrivialFTPServer& owner, const TTFTPTuning& tuning);
    ~Runtime();

    void bind(const TSocketBinding& wanted);
    void run();
    void stop(const std::function<void()>& pump);

    // listening port
    void receive(Listener& l);
    void handleDatagram(Listener& l, std::vector<std::uint8_t> data, udp::endpoint from, asio::ip::address to);
    void handleRequest(Listener& l, const Request& request, const udp::endpoint& from, const asio::ip::address& to,
                       RequestClaim& claim);
    /// false when the same request from the same client endpoint is already
    /// being served (or its access event is running): a retransmission.
    bool claim(const std::string& key);
    void unclaim(const std::string& key);
    void replyFromListener(Listener& l, const udp::endpoint& to, ErrorCode code, const std::string& text);

    // events, each guarded so a throwing handler cannot take a thread down
    void status(int code, const std::string& text);
    void udpRead(std::span<const std::uint8_t> data, const TSocketBinding& binding);
    void complete(bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream, bool write);

    void hold();
    void release();

    TTrivialFTPServer& owner;
    TTFTPTuning tuning;
    Timing timing;
    TAccessFileEvent onReadFile, onWriteFile;
    TTransferCompleteEvent onTransferComplete;
    TStatusEvent onStatus;
    TUDPReadEvent onUDPRead;
    std::function<bool(const String&)> fileExists;
    bool broadcast = false;

    asio::io_context listenIo{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> listenGuard;
    std::thread listenThread;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<std::size_t> nextWorker{0};
    std::unique_ptr<HandlerPool> pool;
    std::atomic<bool> stopping{false};
    std::vector<std::string> warnings;  ///< found while binding, reported once serving

    std::mutex claimsMutex;
    std::unordered_set<std::string> claims;  ///< RequestClaim keys

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inflight = 0;  ///< datagram tasks and granted transfers whose completion has not returned
    std::size_t peakSinceTrim = 0;
    static constexpr std::size_t kTrimAfterPeak = 256;
};

Runtime::Runtime(TTrivialFTPServer& o, const TTFTPTuning& t) : owner(o), tuning(t), listenGuard(asio::make_work_guard(listenIo)) {
    timing.initial = std::chrono::milliseconds(std::max(1, t.RetransmitTimeoutMs));
    timing.ceiling = std::chrono::milliseconds(std::max(1, t.MaxRetransmitTimeoutMs));
    timing.maxRetries = static_cast<unsigned>(std::max(0, t.MaxRetries));
    timing.dally = std::chrono::milliseconds(std::max(0, t.DallyMs));
    onReadFile = o.OnReadFile;
    onWriteFile = o.OnWriteFile;
    onTransferComplete = o.OnTransferComplete;
    onStatus = o.OnStatus;
    onUDPRead = o.OnUDPRead;
    fileExists = o.FileExists;
    broadcast = o.BroadcastEnabled();
}

RequestClaim::~RequestClaim() {
    if (!handedOver) runtime.unclaim(key);
}

bool Runtime::claim(const std::string& key) {
    std::lock_guard lock(claimsMutex);
    return claims.insert(key).second;
}

void Runtime::unclaim(const std::string& key) {
    std::lock_guard lock(claimsMutex);
    claims.erase(key);
}

Runtime::~Runtime() {
    // Only reached after stop() or when run() never happened (a bind failed).
    listenGuard.reset();
    for (auto& w : workers) w->guard.reset();
    if (listenThread.joinable()) listenThread.join();
    for (auto& w : workers)
        if (w->thread.joinable()) w->thread.join();
}

void Runtime::bind(const TSocketBinding& wanted) {
    auto l = std::make_unique<Listener>(listenIo);
    const std::string where = wanted.IP.empty() ? "UDP port " + std::to_string(wanted.Port)
                                                : wanted.IP + " UDP port " + std::to_string(wanted.Port);
    asio::error_code ec;
    udp::endpoint ep;
    if (wanted.IP.empty()) {
        // One socket for both families; IPv4 alone where there is no IPv6.
        l->socket.open(udp::v6(), ec);
        if (!ec) {
            l->socket.set_option(asio::ip::v6_only(false), ec);
            l->dualStack = !ec;
            ep = udp::endpoint(asio::ip::address_v6::any(), wanted.Port);
        }
        if (ec) {
            asio::error_code ignored;
            l->socket.close(ignored);
            l->socket.open(udp::v4(), ec);
            ep = udp::endpoint(asio::ip::address_v4::any(), wanted.Port);
        }
    } else {
        const auto address = asio::ip::make_address(wanted.IP, ec);
        if (ec) throw Exception("Cannot listen on \"" + wanted.IP + "\": it is not an IPv4 or IPv6 address");
        ep = udp::endpoint(address, wanted.Port);
        l->socket.open(ep.protocol(), ec);
    }
    if (ec) throw Exception("Cannot listen on " + where + ": cannot open a UDP socket (" + ec.message() + ")");
    l->socket.bind(ep, ec);
    if (ec) {
        // Winsock's codes do not compare equal to the generic ones everywhere;
        // Asio's names for them do.
        if (ec == asio::error::access_denied) ec = std::make_error_code(std::errc::permission_denied);
        else if (ec == asio::error::address_in_use) ec = std::make_error_code(std::errc::address_in_use);
        throw Exception(DescribeBindFailure(where, wanted.Port, ec, net::ProgramPath()));
    }
    asio::error_code optional;
    l->socket.non_blocking(true, optional);
    net::EnableDestinationAddress(l->socket);
    net::IgnoreIcmpErrors(l->socket);
    // A burst of requests (a lab of machines booting at once) must not
    // overflow the listening socket.
    l->socket.set_option(asio::socket_base::receive_buffer_size(tuning.SocketBufferBytes), optional);
    if (broadcast) {
        // Serving without broadcast beats not serving: say so and go on.
        l->socket.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) warnings.push_back("Broadcast could not be enabled on " + where + ": " + ec.message());
    }
    l->binding.IP = wanted.IP;
    l->binding.Port = l->socket.local_endpoint().port();
    listeners.push_back(std::move(l));
}

void Runtime::run() {
    std::size_t n = tuning.WorkerThreads > 0 ? static_cast<std::size_t>(tuning.WorkerThreads)
                                             : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    pool = std::make_unique<HandlerPool>(static_cast<std::size_t>(std::max(1, tuning.HandlerThreads)), &owner);
    for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(*this));
    for (auto& w : workers)
        w->thread = std::thread([io = &w->io] {
            // A handler that throws (out of memory in a transfer) must not
            // take the thread and every transfer on it down.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    Report("a transfer failed unexpectedly", e.what());
                }
            }
        });
    for (auto& l : listeners) {
        const std::string text = l->binding.IP.empty()
                                     ? "Listening for TFTP on UDP port " + std::to_string(l->binding.Port) +
                                           (l->dualStack ? ", every local address (IPv6 and IPv4)"
                                                         : ", every local IPv4 address (no IPv6 on this machine)")
                                     : "Listening for TFTP on " + l->binding.IP + " UDP port " +
                                           std::to_string(l->binding.Port);
        hold();
        pool->post([this, text] {
            status(tsListening, text);
            release();
        });
        receive(*l);
    }
    for (const auto& w : warnings) {
        hold();
        pool->post([this, w] {
            status(tsInfo, w);
            release();
        });
    }
    listenThread = std::thread([this] { listenIo.run(); });
}

void Runtime::hold() {
    std::lock_guard lock(mutex);
    ++inflight;
    peakSinceTrim = std::max(peakSinceTrim, inflight);
}

void Runtime::release() {
    bool trim = false;
    {
        std::lock_guard lock(mutex);
        --inflight;
        // A burst (a flood of requests, a lab booting) has drained, though a
        // few long transfers may still run: give its freed memory back
        // instead of keeping it for as long as we serve.
        if (peakSinceTrim >= kTrimAfterPeak && inflight <= peakSinceTrim / 16) {
            peakSinceTrim = inflight;
            trim = true;
        }
    }
    changed.notify_all();
    if (trim) net::ReleaseFreeMemory();
}

void Runtime::status(int code, const std::string& text) {
    if (!onStatus) return;
    try {
        onStatus(&owner, code, text);
    } catch (const std::exception& e) {
        Report("OnStatus raised", e.what());
    } catch (...) {
        Report("OnStatus raised", "an exception that is not a std::exception");
    }
}

void Runtime::udpRead(std::span<const std::uint8_t> data, const TSocketBinding& binding) {
    if (!onUDPRead) return;
    try {
        onUDPRead(&owner, data, binding);
    } catch (const std::exception& e) {
        status(tsInfo, std::string("The datagram handler raised: ") + e.what());
    } catch (...) {
        status(tsInfo, "The datagram handler raised an exception that is not a std::exception");
    }
}

void Runtime::complete(bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream, bool write) {
    if (!onTransferComplete) return;  // the stream is released here, by the component
    try {
        onTransferComplete(&owner, success, peer, std::move(stream), write);
    } catch (const std::exception& e) {
        status(tsInfo, std::string("The transfer-complete handler raised: ") + e.what());
    } catch (...) {
        status(tsInfo, "The transfer-complete handler raised an exception that is not a std::exception");
    }
}

void Runtime::receive(Listener& l) {
    // Wait, then drain: the reactor reports readiness once per arrival, so
    // every queued datagram is taken before waiting again.
    l.socket.async_wait(asio::socket_base::wait_read, [this, &l](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || !l.socket.is_open()) return;
        // At most a few hundred at a time, so the sockets being opened for
        // new transfers (posted here) are not held up by a flood.
        for (int guard = 0; guard < 256; ++guard) {
            asio::error_code rec;
            asio::ip::address to;
            const std::size_t n = net::ReceiveWithDestination(l.socket, l.buffer, l.from, to, rec);
            if (rec == asio::error::would_block || !l.socket.is_open()) break;
            if (rec) continue;  // an ICMP report of an earlier send: says nothing about this port
            if (stopping) continue;
            hold();
            pool->post([this, &l, data = std::vector<std::uint8_t>(l.buffer.begin(), l.buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                        from = l.from, to]() mutable {
                handleDatagram(l, std::move(data), from, to);
                release();
            });
        }
        receive(l);
    });
}

void Runtime::replyFromListener(Listener& l, const udp::endpoint& to, ErrorCode code, const std::string& text) {
    auto packet = std::make_shared<std::vector<std::uint8_t>>();
    EncodeError(*packet, code, text);
    asio::post(listenIo, [&l, to, packet] {
        asio::error_code ignored;  // a lost ERROR costs the client a timeout, nothing more
        l.socket.send_to(asio::buffer(*packet), to, 0, ignored);
    });
}

void Runtime::handleDatagram(Listener& l, std::vector<std::uint8_t> data, udp::endpoint from, asio::ip::address to) {
    const auto peer = Unmapped(from);
    TSocketBinding binding = l.binding;
    binding.PeerIP = peer.address().to_string();
    binding.PeerPort = peer.port();
    udpRead(data, binding);
    if (stopping) return;

    const auto opcode = PeekOpcode(data);
    // Never answer an ERROR with an ERROR: two confused peers would ping-pong.
    if (opcode == static_cast<std::uint16_t>(Opcode::Error)) return;
    auto decoded = DecodeRequest(data);
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
        // DATA or ACK on the server's port belongs to no transfer here.
        const bool stray = opcode == 3 || opcode == 4;
        replyFromListener(l, from, stray ? ErrorCode::UnknownTid : ErrorCode::IllegalOperation,
                          stray ? std::string("Unknown transfer ID: send requests to this port, data to the transfer's port")
                                : "Illegal TFTP operation: " + e->reason);
        status(tsFailed, DescribeBadDatagram(EndpointText(peer), e->reason, false) +
                             (stray ? "; the sender was told ERROR 5 (Unknown transfer ID)"
                                    : "; the sender was told ERROR 4 (Illegal TFTP operation)"));
        return;
    }
    // Dropped, not answered: the running transfer's own retransmission
    // answers the client, and a second transfer on a second TID would be
    // left talking to nobody.
    std::string key = EndpointText(peer);
    key.push_back('\n');
    key.append(data.begin(), data.end());
    if (!claim(key)) return;
    RequestClaim requestClaim(*this, std::move(key));
    handleRequest(l, std::get<Request>(decoded), from, to, requestClaim);
}

void Runtime::handleRequest(Listener& l, const Request& request, const udp::endpoint& from, const asio::ip::address& to,
                            RequestClaim& requestClaim) {
    const auto peerEp = Unmapped(from);
    const bool write = request.opcode == Opcode::Wrq;
    RequestFacts facts;
    facts.write = write;
    facts.name = request.filename;
    facts.peer = EndpointText(peerEp);
    facts.mode = request.modeText;
    facts.asked = request.options;
    TPeerInfo peerInfo{peerEp.address().to_string(), peerEp.port()};

    const auto refuse = [&](ErrorCode code, const std::string& text, const std::string& why) {
        replyFromListener(l, from, code, text);
        status(tsFailed, DescribeRefusal(facts, {code, text}, why));
    };
    if (request.mode == Mode::Mail) {
        refuse(ErrorCode::IllegalOperation, "Mail mode is not supported; use octet or netascii",
               "mail mode is obsolete (RFC 1350) and not served");
        return;
    }

    // The access event: arrives with grant true and no stream.
    String fileName = request.filename;
    bool grant = true;
    bool freeOnComplete = false;
    std::unique_ptr<TStream> stream;
    auto& handler = write ? onWriteFile : onReadFile;
    if (!handler) {
        refuse(ErrorCode::AccessViolation, ErrorText(2), std::string("no handler serves ") + (write ? "uploads" : "downloads"));
        return;
    }
    try {
        handler(&owner, fileName, peerInfo, grant, stream, freeOnComplete);
    } catch (const EStreamError& e) {
        stream.reset();
        const auto err = FromSystemError(e.code(), "Cannot open the file");
        refuse(err.code, err.message, std::string("the access handler raised: ") + e.what());
        return;
    } catch (const std::exception& e) {
        stream.reset();
        refuse(ErrorCode::AccessViolation, ErrorText(2), std::string("the access handler raised: ") + e.what());
        return;
    }
    facts.path = fileName;
    if (!grant) {
        stream.reset();
        bool exists = false;
        try {
            if (fileExists) {
                exists = fileExists(fileName);
            } else {
                // Access handlers leave Windows-form full paths ("C:\TFTP-Root\a"):
                // look up the file those name here, not a file named with backslashes.
                const auto native = NativePath(fileName);
                std::error_code ec;
                exists = native && std::filesystem::exists(std::filesystem::path(*native), ec);
            }
        } catch (const std::exception&) {
            exists = false;  // a name the file system cannot even look up does not exist
        }
        if (exists) refuse(ErrorCode::AccessViolation, ErrorText(2), "access refused");
        else refuse(ErrorCode::FileNotFound, ErrorText(1), "no such file");
        return;
    }
    if (!stream) {
        refuse(ErrorCode::NotDefined, "Server error: no file to transfer", "the access handler granted the request without a stream");
        return;
    }

    // From here on the transfer is granted: whatever happens, the completion
    // event fires exactly once and the stream is released exactly once.
    const auto fail = [&](ErrorCode code, const std::string& text, const std::string& why) {
        replyFromListener(l, from, code, text);
        TransferResult r;
        r.outcome = Outcome::LocalError;
        r.sent = {code, text};
        r.errorSent = true;
        r.detail = why;
        status(tsFailed, DescribeEnd(facts, r, 0));
        if (freeOnComplete) stream.reset();
        complete(false, peerInfo, std::move(stream), write);
    };
    if (stopping) {
        fail(ErrorCode::NotDefined, "Server shutting down", "the server is stopping");
        return;
    }

    ServerLimits limits;
    limits.maxBlockSize = static_cast<std::uint16_t>(std::clamp(tuning.MaxBlockSize, 8, 65464));
    // A download's window must fit the client's buffer; an upload's lands in
    // ours, which is set large below.
    limits.windowBudget = static_cast<std::uint64_t>(
        std::max<std::int64_t>(write ? tuning.SocketBufferBytes : tuning.WindowBudgetBytes, 0));
    if (!write && request.mode == Mode::Octet) {
        try {
            limits.fileSize = stream->Size();
        } catch (const std::exception&) {
            limits.fileSize = -1;  // tsize is then simply not offered
        }
    }
    if (AsksFor(request.options, "blksize")) {
        // Boot ROMs often cannot reassemble fragments: one DATA datagram must
        // fit the MTU of the interface it leaves by.
        const auto payload = net::PathPayloadLimit(peerEp);
        if (payload > kDataHeader + 8)
            limits.maxBlockSize = static_cast<std::uint16_t>(std::min<std::size_t>(limits.maxBlockSize, payload - kDataHeader));
    }
    auto negotiation = Negotiate(request.opcode, request.options, limits);
    facts.granted = negotiation.accepted;

    Worker& worker = *workers[nextWorker++ % workers.size()];
    std::shared_ptr<Session> session;
    try {
        udp::socket socket(worker.io);
        {
            // Opened on the listening thread: Asio keeps each socket's
            // reactor state for the io_context's whole life, and allocated
            // here, among the request's own short-lived allocations, a burst
            // of thousands of transfers would leave those states scattered
            // one a page over the heap, pinning it after the burst. The
            // listening thread allocates little else, so they stay packed.
            std::promise<asio::error_code> opened;
            asio::post(listenIo, [&] {
                asio::error_code ec;
                socket.open(peerEp.protocol(), ec);
                opened.set_value(ec);
            });
            if (const auto ec = opened.get_future().get()) throw std::system_error(ec);
        }
        // Answer from the address the client wrote to; a client that sees
        // replies from another address of this machine drops them.
        asio::error_code local;
        if (!to.is_unspecified() && to.is_v6() == peerEp.address().is_v6()) socket.bind(udp::endpoint(to, 0), local);
        if (to.is_unspecified() || to.is_v6() != peerEp.address().is_v6() || local)
            socket.bind(udp::endpoint(peerEp.protocol(), 0));
        socket.non_blocking(true);
        net::IgnoreIcmpErrors(socket);
        asio::error_code optional;  // smaller buffers only cost speed
        const int buffer = static_cast<int>(std::min<std::int64_t>(
            tuning.SocketBufferBytes,
            std::max<std::int64_t>(256 * 1024, 2 * static_cast<std::int64_t>(negotiation.params.windowSize) *
                                                   (negotiation.params.blockSize + 4))));
        socket.set_option(asio::socket_base::send_buffer_size(buffer), optional);
        socket.set_option(asio::socket_base::receive_buffer_size(buffer), optional);
        SessionFacts sf;
        sf.request = facts;
        sf.peerIp = peerInfo.PeerIP;
        sf.peerPort = peerInfo.PeerPort;
        sf.freeStreamOnComplete = freeOnComplete;
        sf.total = write ? negotiation.params.transferSize : limits.fileSize;
        sf.requestKey = requestClaim.key;
        session = std::make_shared<Session>(worker.io, std::move(socket), peerEp, std::move(stream), write, request.mode,
                                            negotiation.params, timing, negotiation.accepted, worker,
                                            std::chrono::milliseconds(std::max(0, tuning.ProgressIntervalMs)), std::move(sf));
    } catch (const std::system_error& e) {
        // Out of descriptors or buffers: this request is refused, the
        // server carries on.
        fail(ErrorCode::NotDefined, "Server out of resources, try again later", std::string("no socket for the transfer: ") + e.what());
        return;
    } catch (const std::bad_alloc&) {
        fail(ErrorCode::NotDefined, "Server out of resources, try again later", "out of memory for the transfer");
        return;
    }
    requestClaim.handedOver = true;
    status(tsRequest, DescribeRequest(facts));
    hold();  // released when the completion event has returned
    // Every block size gains from polling: a large block's copies make the
    // round trip longer, not the wake-up cheaper (on loopback lock-step
    // 8 KiB blocks went 290 -> 510 MB/s, 64 KiB 1070 -> 1490 MB/s; windows
    // of large blocks about even). A peer slower than the spin turns it off.
    session->setSpin(std::chrono::microseconds(std::max(0, tuning.SpinMicroseconds)));
    asio::post(worker.io, [&worker, session] {
        worker.sessions.insert(session);
        ++worker.running;
        if (worker.runtime.stopping) session->abort({ErrorCode::NotDefined, "Server shutting down"});
        else session->start();
    });
}

void Worker::transferEnded(const std::shared_ptr<Session>& session) {
    // From here on the same request again is a new transfer (tftp-hpa's
    // "get a" twice reuses its port).
    runtime.unclaim(session->facts().requestKey);
    --running;
    // Tasks are copyable functions, so the stream travels in a shared box.
    auto box = std::make_shared<std::unique_ptr<TStream>>(session->takeStream());
    runtime.pool->post([this, session, box]() mutable {
        auto stream = std::move(*box);
        const auto& result = session->result();
        const auto& f = session->facts();
        const int code = result.outcome == Outcome::Probe ? tsInfo : result.ok() ? tsComplete : tsFailed;
        runtime.status(code, DescribeEnd(f.request, result, session->seconds()));
        if (f.freeStreamOnComplete) stream.reset();
        runtime.complete(result.ok(), TPeerInfo{f.peerIp, f.peerPort}, std::move(stream), session->isWrite());
        // The session's timer and socket belong to this worker's io_context:
        // the last reference is dropped there, not on an event thread.
        asio::post(io, [s = std::move(session)] {});
        runtime.release();
    });
}

void Worker::transferProgress(const Session& session) {
    const auto& f = session.facts();
    auto text = DescribeProgress(f.request, session.result().bytes, f.total, session.seconds());
    runtime.pool->post([this, text = std::move(text)] { runtime.status(tsProgress, text); });
}

void Worker::sessionClosed(Session& session) {
    // The handler that got here holds its own reference, so erasing the
    // set's one does not destroy the session under it.
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->get() == &session) {
            sessions.erase(it);
            break;
        }
    }
}

void Worker::abortAll() {
    const std::vector<std::shared_ptr<Session>> all(sessions.begin(), sessions.end());
    for (const auto& s : all) s->abort({ErrorCode::NotDefined, "Server shutting down"});
}

void Runtime::stop(const std::function<void()>& pump) {
    stopping = true;
    // Close the listening sockets first and wait for it, so no datagram task
    // can start after the count below reaches zero.
    {
        std::promise<void> closed;
        asio::post(listenIo, [&] {
            for (auto& l : listeners) {
                asio::error_code ignored;
                l->socket.close(ignored);
            }
            closed.set_value();
        });
        closed.get_future().wait();
    }
    for (auto& w : workers) asio::post(w->io, [wp = w.get()] { wp->abortAll(); });

    // Wait for every handler in flight. The pump lets a handler that waits
    // for this (controlling) thread get its answer meanwhile.
    const auto settled = [&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return inflight == 0; });
        return inflight == 0;
    };
    for (;;) {
        if (settled() && pool->idle()) break;
        if (pump) pump();
    }
    std::string ports;
    for (auto& l : listeners) ports += (ports.empty() ? "" : ", ") + std::to_string(l->binding.Port);
    pool->post([this, ports] { status(tsStopped, "Stopped listening on UDP port " + ports); });
    while (!pool->waitIdle(std::chrono::milliseconds(10)))
        if (pump) pump();

    listenGuard.reset();
    for (auto& w : workers) {
        // Lingering uploads may still hold sockets; they were closed by
        // abortAll, so the io_context runs out of work by itself.
        w->guard.reset();
    }
    listenThread.join();
    for (auto& w : workers) w->thread.join();
    pool.reset();
}

}  // namespace

struct TTrivialFTPServer::Impl {
    int defaultPort = 69;
    std::vector<TSocketBinding> bindings;
    bool broadcast = false;
    bool threaded = true;
    TTFTPTuning tuning;
    std::unique_ptr<Runtime> runtime;
};

TTrivialFTPServer::TTrivialFTPServer(TComponent* owner) : TComponent(owner), impl_(std::make_unique<Impl>()) {}

TTrivialFTPServer::~TTrivialFTPServer() {
    if (!impl_->runtime) return;
    try {
        SetActive(false);
    } catch (const std::exception& e) {
        Report("stopping in the destructor failed", e.what());
    }
}

void TTrivialFTPServer::SetDefaultPort(int port) { impl_->defaultPort = port; }
int TTrivialFTPServer::DefaultPort() const { return impl_->defaultPort; }
std::vector<TSocketBinding>& TTrivialFTPServer::Bindings() { return impl_->bindings; }
void TTrivialFTPServer::SetBroadcastEnabled(bool enabled) { impl_->broadcast = enabled; }
bool TTrivialFTPServer::BroadcastEnabled() const { return impl_->broadcast; }
void TTrivialFTPServer::SetThreadedEvent(bool threaded) { impl_->threaded = threaded; }
bool TTrivialFTPServer::ThreadedEvent() const { return impl_->threaded; }
TTFTPTuning& TTrivialFTPServer::Tuning() { return impl_->tuning; }
bool TTrivialFTPServer::Active() const { return impl_->runtime != nullptr; }

std::vector<std::uint16_t> TTrivialFTPServer::BoundPorts() const {
    std::vector<std::uint16_t> ports;
    if (impl_->runtime)
        for (const auto& l : impl_->runtime->listeners) ports.push_back(l->binding.Port);
    return ports;
}

void TTrivialFTPServer::SetActive(bool active) {
    if (active) {
        if (impl_->runtime) return;
        if (!impl_->threaded)
            throw Exception("ThreadedEvent false is not supported: the TFTP server raises its events on its own threads");
        const int port = impl_->defaultPort;
        if (port < 0 || port > 65535)
            throw Exception("Port " + std::to_string(port) + " is out of range: a UDP port is a number from 0 to 65535");
        // One binding follows the default port; with several, a binding's
        // own port counts and 0 means the default one.
        std::vector<TSocketBinding> bindings = impl_->bindings;
        if (bindings.empty()) bindings.push_back({});
        for (auto& b : bindings)
            if (impl_->bindings.size() <= 1 || b.Port == 0) b.Port = static_cast<std::uint16_t>(port);
        auto runtime = std::make_unique<Runtime>(*this, impl_->tuning);
        for (const auto& b : bindings) runtime->bind(b);  // throws: nothing started, nothing kept
        // Published before any thread starts, so a handler that asks Active()
        // or BoundPorts() reads a settled value.
        impl_->runtime = std::move(runtime);
        try {
            impl_->runtime->run();
        } catch (const std::system_error& e) {
            impl_->runtime.reset();
            throw Exception(std::string("Cannot start the TFTP server's threads: ") + e.what());
        }
        return;
    }
    // Asked first, before touching anything the controlling thread owns.
    if (HandlerPool::CurrentTag() == this)
        throw Exception("SetActive(false) was called from a TFTP server event handler; it must be called from the thread that controls the server");
    if (!impl_->runtime) return;
    impl_->runtime->stop(StopWaitPump);
    impl_->runtime.reset();
}
