#include "tftp/Admission.h"

#include <algorithm>
#include <future>
#include <system_error>

#include <asio/post.hpp>

#include "tftp/FreeSpace.h"
#include "tftp/Net.h"
#include "tftp/Options.h"
#include "tftp/Session.h"
#include "tftp/Status.h"
#include "toolkit/rtl/Stream.h"

using asio::ip::udp;

namespace tftp {

namespace {
// An access handler runs on the thread that admits its request, and says why
// it refuses before it returns: one slot per thread carries the reason.
thread_local std::string refusalReason;

std::string takeRefusalReason() {
    std::string why;
    why.swap(refusalReason);
    return why;
}
}  // namespace

void SetRefusalReason(std::string why) { refusalReason = std::move(why); }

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

Admission::Admission(TTrivialFTPServer& owner, const TTFTPTuning& tuning, ServerEvents& events,
                     Workers& workers, asio::io_context& listenIo)
    : owner_(owner),
      tuning_(tuning),
      events_(events),
      workers_(workers),
      listenIo_(listenIo),
      onReadFile_(owner.OnReadFile),
      onWriteFile_(owner.OnWriteFile),
      fileExists_(owner.FileExists) {
    timing_.initial = std::chrono::milliseconds(std::max(1, tuning.RetransmitTimeoutMs));
    timing_.ceiling = std::chrono::milliseconds(std::max(1, tuning.MaxRetransmitTimeoutMs));
    timing_.maxRetries = static_cast<unsigned>(std::max(0, tuning.MaxRetries));
    timing_.dally = std::chrono::milliseconds(std::max(0, tuning.DallyMs));
}

void Admission::admit(std::span<const std::uint8_t> datagram, const Request& request, const udp::endpoint& from,
                      const asio::ip::address& to, std::chrono::steady_clock::time_point arrived,
                      const ListenerReply& reply) {
    const auto peerEp = Unmapped(from);
    std::string key = EndpointText(peerEp);
    key.push_back('\n');
    key.append(datagram.begin(), datagram.end());
    const std::string client = peerEp.address().to_string();
    const auto limit = static_cast<std::size_t>(std::max(0, tuning_.MaxTransfersPerClient));
    RequestClaim claim;
    auto claimed = claims_.claim(key, client, limit, claim, arrived);
    // A client at its limit: one of its transfers that never heard from
    // its peer (a spoofed or abandoned request) makes room for this one.
    if (claimed == ClaimResult::OverLimit && endOldestUnheard(client))
        claimed = claims_.claim(key, client, limit, claim, arrived);
    if (claimed == ClaimResult::Repeat) return;

    const bool write = request.opcode == Opcode::Wrq;
    RequestFacts facts;
    facts.write = write;
    facts.name = request.filename;
    facts.peer = EndpointText(peerEp);
    facts.mode = request.modeText;
    facts.asked = request.options;
    TPeerInfo peerInfo{peerEp.address().to_string(), peerEp.port()};

    const auto refuse = [&](ErrorCode code, const std::string& text, const std::string& why) {
        reply(code, text);
        events_.status(tsFailed, DescribeRefusal(facts, {code, text}, why));
    };
    if (claimed == ClaimResult::OverLimit) {
        refuse(ErrorCode::NotDefined, "Too many transfers from your address at once; try again later",
               "the client's address holds " + std::to_string(limit) +
                   " transfers already (Tuning().MaxTransfersPerClient), each of which has heard from its client");
        return;
    }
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
    auto& handler = write ? onWriteFile_ : onReadFile_;
    if (!handler) {
        refuse(ErrorCode::AccessViolation, ErrorText(2), std::string("no handler serves ") + (write ? "uploads" : "downloads"));
        return;
    }
    SetRefusalReason({});
    try {
        handler(&owner_, fileName, peerInfo, grant, stream, freeOnComplete);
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
        // Where files live is the program's business: without its hook the
        // engine knows nothing of files and calls every refusal an access
        // violation.
        bool exists = true;
        if (fileExists_) {
            try {
                exists = fileExists_(request.filename, fileName);
            } catch (const std::exception&) {
                exists = false;  // a name the file system cannot even look up does not exist
            }
        }
        const std::string reason = takeRefusalReason();
        if (exists)
            refuse(ErrorCode::AccessViolation, ErrorText(2),
                   reason.empty() ? std::string("access refused") : "access refused: " + Printable(reason, 300));
        else
            refuse(ErrorCode::FileNotFound, ErrorText(1), "no such file");
        return;
    }
    if (!stream) {
        refuse(ErrorCode::NotDefined, "Server error: no file to transfer", "the access handler granted the request without a stream");
        return;
    }

    // From here on the transfer is granted: whatever happens, the completion
    // event fires exactly once and the stream is released exactly once.
    const auto fail = [&](ErrorCode code, const std::string& text, const std::string& why) {
        reply(code, text);
        TransferResult r;
        r.outcome = Outcome::LocalError;
        r.sent = {code, text};
        r.errorSent = true;
        r.detail = why;
        events_.status(tsFailed, DescribeEnd(facts, r, 0));
        if (freeOnComplete) stream.reset();
        events_.complete(false, peerInfo, std::move(stream), write);
    };
    if (events_.stopping) {
        fail(ErrorCode::NotDefined, "Server shutting down", "the server is stopping");
        return;
    }

    ServerLimits limits;
    limits.maxBlockSize = static_cast<std::uint16_t>(std::clamp(tuning_.MaxBlockSize, 8, 65464));
    // A download's window must fit the client's buffer; an upload's lands in
    // ours, which is set large below.
    limits.windowBudget = static_cast<std::uint64_t>(
        std::max<std::int64_t>(write ? tuning_.SocketBufferBytes : tuning_.WindowBudgetBytes, 0));
    if (!write && request.mode == Mode::Octet) {
        try {
            limits.fileSize = stream->Size();
        } catch (const std::exception&) {
            limits.fileSize = -1;  // tsize is then simply not offered
        }
    }
    if (FindOption(request.options, "blksize") != nullptr) {
        // Boot ROMs often cannot reassemble fragments: one DATA datagram must
        // fit the MTU of the interface it leaves by.
        const auto payload = net::PathPayloadLimit(peerEp);
        if (payload > kDataHeader + 8)
            limits.maxBlockSize = static_cast<std::uint16_t>(std::min<std::size_t>(limits.maxBlockSize, payload - kDataHeader));
    }
    const auto negotiation = Negotiate(request.opcode, request.options, limits);
    facts.granted = negotiation.accepted;
    if (write && negotiation.params.transferSize >= 0) {
        // RFC 2349 lets the announced size refuse an upload up front. One
        // datagram, perhaps spoofed, must not take the share's disk, nor
        // learn its free space to the byte: see FreeSpace.h. Nothing is
        // reserved until the client's first DATA.
        std::int64_t available = -1;
        try {
            available = stream->SpaceAvailable();
        } catch (const std::exception&) {
            available = -1;  // unknown: the write itself will tell
        }
        const std::int64_t largest = LargestFittingUpload(available);
        if (negotiation.params.transferSize > largest) {
            fail(ErrorCode::DiskFull, ErrorText(3),
                 "the announced size of " + std::to_string(negotiation.params.transferSize) + " bytes does not fit: " +
                     std::to_string(available) + " bytes free, of which uploads may take " + std::to_string(largest));
            return;
        }
    }

    Worker& worker = workers_.pick();
    std::shared_ptr<Session> session;
    const auto makeSession = [&] {
        session = std::make_shared<Session>(worker.io(), openTransferSocket(worker, peerEp, to, negotiation.params),
                                            peerEp, std::move(stream), write, request.mode, negotiation, timing_,
                                            worker, std::chrono::milliseconds(std::max(0, tuning_.ProgressIntervalMs)));
    };
    try {
        try {
            makeSession();
        } catch (const std::system_error&) {
            // Out of descriptors or buffers: a transfer that never heard
            // from its peer is ended before a live client is refused. The
            // stream is still ours: the Session was never built.
            if (!endOldestUnheard({})) throw;
            makeSession();
        }
    } catch (const std::system_error& e) {
        // Still none: this request is refused, the server carries on.
        fail(ErrorCode::NotDefined, "Server out of resources, try again later", std::string("no socket for the transfer: ") + e.what());
        return;
    } catch (const std::bad_alloc&) {
        fail(ErrorCode::NotDefined, "Server out of resources, try again later", "out of memory for the transfer");
        return;
    }
    events_.status(tsRequest, DescribeRequest(facts));
    // The options asked are said once, here. A transfer keeps only what its
    // later lines name: a datagram's worth of options, held by each of
    // thousands of transfers, would take gigabytes.
    std::vector<Option>().swap(facts.asked);
    events_.hold();  // released when the completion event has returned
    // Every block size gains from polling: a large block's copies make the
    // round trip longer, not the wake-up cheaper. A peer slower than the
    // spin turns it off.
    session->setSpin(std::chrono::microseconds(std::max(0, tuning_.SpinMicroseconds)));
    GrantedTransfer granted;
    granted.request = std::move(facts);
    granted.peer = std::move(peerInfo);
    granted.write = write;
    granted.freeStreamOnComplete = freeOnComplete;
    granted.total = write ? negotiation.params.transferSize : limits.fileSize;
    granted.claim = std::move(claim);
    // The client's next transfer: it has every block of a download whose
    // last ACK it skipped (iPXE and pxelinux do). Only granted requests
    // count, so a flood of refused ones costs the workers nothing.
    workers_.supersede(peerEp.address(), granted.request.name, write);
    worker.place(std::move(session), std::move(granted));
}

bool Admission::endOldestUnheard(const std::string& client) {
    if (events_.stopping) return false;
    // Asked of every worker, then ended on the one holding the oldest; a
    // worker that does not answer in time (a stop under way) holds none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Worker* holder = nullptr;
    double oldest = -1;
    std::vector<std::future<double>> ages;
    const std::size_t workers = workers_.count();
    for (std::size_t i = 0; i < workers; ++i) ages.push_back(workers_.at(i).oldestUnheard(client));
    for (std::size_t i = 0; i < ages.size(); ++i) {
        if (ages[i].wait_until(deadline) != std::future_status::ready) continue;
        const double age = ages[i].get();
        if (age > oldest) {
            oldest = age;
            holder = &workers_.at(i);
        }
    }
    if (holder == nullptr) return false;
    auto ended = holder->endOldestUnheard(client);
    return ended.wait_until(deadline) == std::future_status::ready && ended.get();
}

udp::socket Admission::openTransferSocket(Worker& worker, const udp::endpoint& peer, const asio::ip::address& to,
                                          const TransferParams& params) {
    udp::socket socket(worker.io());
    {
        // Opened on the listening thread: Asio keeps each socket's reactor
        // state for the io_context's whole life, and allocated here, among
        // the request's own short-lived allocations, a burst of thousands of
        // transfers would leave those states scattered one a page over the
        // heap, pinning it after the burst. The listening thread allocates
        // little else, so they stay packed.
        std::promise<asio::error_code> opened;
        asio::post(listenIo_, [&] {
            asio::error_code ec;
            socket.open(peer.protocol(), ec);
            opened.set_value(ec);
        });
        if (const auto ec = opened.get_future().get()) throw std::system_error(ec);
    }
    // Answer from the address the client wrote to; a client that sees
    // replies from another address of this machine drops them.
    asio::error_code local;
    if (!to.is_unspecified() && to.is_v6() == peer.address().is_v6()) socket.bind(udp::endpoint(to, 0), local);
    if (to.is_unspecified() || to.is_v6() != peer.address().is_v6() || local)
        socket.bind(udp::endpoint(peer.protocol(), 0));
    socket.non_blocking(true);
    net::IgnoreIcmpErrors(socket);
    asio::error_code optional;  // smaller buffers only cost speed
    const int buffer = static_cast<int>(std::min<std::int64_t>(
        tuning_.SocketBufferBytes,
        std::max<std::int64_t>(256 * 1024, 2 * static_cast<std::int64_t>(params.windowSize) * (params.blockSize + 4))));
    socket.set_option(asio::socket_base::send_buffer_size(buffer), optional);
    socket.set_option(asio::socket_base::receive_buffer_size(buffer), optional);
    return socket;
}

}  // namespace tftp
