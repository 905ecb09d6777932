// A live transfer (the server's Sender for a download, Receiver for an
// upload) fed arbitrary datagrams, timer expiries, aborts and stream failures
// through its port seam. Beyond "no crash", it checks what a peer relies on:
//  - a running transfer always has its timer armed (else it hangs forever);
//  - a transfer that hears nothing ends after its bounded retries;
//  - an ended transfer sends nothing more;
//  - a download only sends the file's own bytes at the right block numbers,
//    and completes only once its last block was acknowledged;
//  - an upload commits once, only what arrived in order, and acknowledges
//    in order;
//  - a stream failure ends the transfer with an ERROR (3 for a full disk).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "FuzzCheck.h"
#include "tftp/Netascii.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"
#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

using namespace tftp;

namespace {

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    std::uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::span<const std::uint8_t> bytes(std::size_t k) {
        k = std::min(k, n_ - std::min(pos_, n_));
        std::span<const std::uint8_t> s(d_ + pos_, k);
        pos_ += k;
        return s;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

struct Port final : TransferPort {
    void send(std::span<const std::uint8_t> d) override { sent.emplace_back(d.begin(), d.end()); }
    void sendMany(std::span<const Datagram> ds) override {
        for (const auto& d : ds) {
            std::vector<std::uint8_t> v(d.head.begin(), d.head.end());
            v.insert(v.end(), d.body.begin(), d.body.end());
            sent.push_back(std::move(v));
        }
    }
    void armTimer(std::chrono::milliseconds after) override {
        FUZZ_CHECK(after.count() > 0, "timer armed for no time at all");
        armed = true;
        interval = after;
    }
    void cancelTimer() override { armed = false; }
    std::chrono::steady_clock::time_point now() const override { return clock; }
    /// The armed interval passes (a fire).
    void elapse() { clock += interval; }
    /// Time moves a little between datagrams, so round trips are measured.
    void tick(std::uint8_t us) { clock += std::chrono::microseconds(us) * 40; }
    std::vector<std::vector<std::uint8_t>> sent;
    bool armed = false;
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
};

/// A stream that fails on command: the n-th call of a kind raises.
class FaultyStream final : public TStream {
public:
    std::string data;
    std::int64_t pos = 0;
    bool sizeKnown = true;
    int failAt = -1;       ///< index of the call (any kind) that raises; -1 none
    int failKind = 0;      ///< 0 ENOSPC, 1 EIO, 2 a foreign std::exception
    int calls = 0;
    int commits = 0;
    bool failed = false;

    void maybeFail() {
        if (calls++ != failAt) return;
        failed = true;
        if (failKind == 0) throw EWriteError("disk full", std::make_error_code(std::errc::no_space_on_device));
        if (failKind == 1) throw EReadError("i/o error", std::make_error_code(std::errc::io_error));
        throw std::runtime_error("stream of another kind failed");
    }
    std::int64_t Read(void* buffer, std::int64_t count) override {
        maybeFail();
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data.size()) - pos);
        if (n <= 0) return 0;
        std::memcpy(buffer, data.data() + pos, static_cast<std::size_t>(n));
        pos += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        maybeFail();
        FUZZ_CHECK(commits == 0, "write after commit");
        data.replace(static_cast<std::size_t>(pos), static_cast<std::size_t>(count), static_cast<const char*>(buffer),
                     static_cast<std::size_t>(count));
        pos += count;
        return count;
    }
    std::int64_t Size() override { return sizeKnown ? static_cast<std::int64_t>(data.size()) : -1; }
    std::int64_t Position() override { return pos; }
    void Seek(std::int64_t p) override { pos = p; }
    void Commit() override {
        maybeFail();
        ++commits;
    }
    void Preallocate(std::int64_t) override { maybeFail(); }
};

std::string Pattern(std::size_t n, std::uint8_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 5));
    return s;
}

std::string ToNetascii(const std::string& local) {
    NetasciiEncoder enc;
    std::vector<std::uint8_t> out(local.size() * 2 + 2);
    const auto step = enc.encode({reinterpret_cast<const std::uint8_t*>(local.data()), local.size()}, out);
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced));
}

std::vector<std::uint8_t> AckBytes(std::uint16_t b) {
    std::vector<std::uint8_t> v;
    EncodeAck(v, b);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
    Input in(raw, size);
    const std::uint8_t flags = in.byte();
    const bool write = flags & 1;
    const Mode mode = flags & 2 ? Mode::Netascii : Mode::Octet;
    const bool withOack = flags & 4;
    TransferParams params;
    const std::uint8_t blkSel = in.byte();
    params.blockSize = static_cast<std::uint16_t>(blkSel & 0x80 ? 512 : 8 + blkSel % 64);
    params.windowSize = static_cast<std::uint16_t>(1 + in.byte() % 8);
    const std::size_t fileSize = in.u16() % 4096;  // few blocks: 16-bit numbers never wrap here
    const std::uint8_t faultSel = in.byte();

    FaultyStream stream;
    stream.sizeKnown = !(flags & 8);
    if (faultSel & 0x80) {
        stream.failAt = faultSel & 0x1F;
        stream.failKind = (faultSel >> 5) & 3;
        if (stream.failKind == 3) stream.failKind = 0;
    }
    std::string file;          // the download's file, in its local form
    std::string wireFile;      // what the client must receive
    if (!write) {
        file = Pattern(fileSize, flags);
        stream.data = file;
        wireFile = mode == Mode::Netascii ? ToNetascii(file) : file;
    } else if (flags & 16) {
        params.transferSize = static_cast<std::int64_t>(fileSize);
    }
    Timing timing;
    timing.floor = std::chrono::milliseconds(2);
    timing.initial = std::chrono::milliseconds(10);
    timing.ceiling = std::chrono::milliseconds(40);
    timing.maxRetries = 3;
    timing.dally = std::chrono::milliseconds(20);
    std::vector<Option> oack;
    if (withOack) oack.push_back({"blksize", std::to_string(params.blockSize)});

    Port port;
    std::optional<Sender> sender;
    std::optional<Receiver> receiver;
    Transfer* t;
    const Negotiation negotiation{oack, params};
    if (write) t = &receiver.emplace(port, stream, mode, negotiation, timing);
    else t = &sender.emplace(port, stream, mode, negotiation, timing);

    const std::size_t blk = params.blockSize;
    const std::uint64_t lastBlock = wireFile.size() / blk + 1;  // a download's final (short) block
    bool lastAckFed = false;
    std::uint64_t highestAck = 0;
    int silentFires = 0;
    constexpr int kFastWaits = 3;  // 2, 4, 8 ms before 10
    std::uint64_t highestData = 0;  // a download's highest DATA block seen

    const auto examine = [&](bool byTimer) {
        for (const auto& d : port.sent) {
            FUZZ_CHECK(d.size() >= 4, "a datagram shorter than any TFTP packet");
            const auto op = PeekOpcode(d);
            if (!write && op == 3) {
                const std::uint16_t b = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
                FUZZ_CHECK(b >= 1 && b <= lastBlock, "DATA with a block number outside the file");
                const std::size_t off = (b - 1) * blk;
                const std::size_t len = std::min(blk, wireFile.size() - off);
                FUZZ_CHECK(d.size() - 4 == len && std::memcmp(d.data() + 4, wireFile.data() + off, len) == 0,
                           "DATA that is not the file's bytes for its block");
                highestData = std::max<std::uint64_t>(highestData, b);
            }
            if (write && op == 4) {
                const std::uint16_t b = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
                FUZZ_CHECK(b >= highestAck, "an upload's ACK went backwards");
                highestAck = b;
            }
            FUZZ_CHECK(op >= 3 && op <= 6 && (write ? op != 3 : true) && (!write ? op != 4 : true),
                       "a packet a server never sends in this direction");
        }
        (void)byTimer;
        port.sent.clear();
        if (t->phase() != Phase::Ended) FUZZ_CHECK(port.armed, "a live transfer with no timer armed would hang");
        if (stream.failed && t->phase() != Phase::Ended && !t->result().ok())
            FUZZ_CHECK(false, "a stream failure did not end the transfer");
    };

    t->start();
    examine(false);
    int events = 0;
    while (!in.empty() && events++ < 2000) {
        const Phase before = t->phase();
        const std::uint8_t op = in.byte();
        if (op % 6 != 0) port.tick(op);
        switch (op % 6) {
        case 0: {  // the timer fires (only when armed, as the adapter does)
            if (!port.armed) break;
            port.armed = false;
            port.elapse();
            t->onTimer();
            ++silentFires;
            break;
        }
        case 1: {  // a well-formed ACK (downloads) or DATA (uploads) near where the transfer is
            silentFires = 0;
            const std::uint16_t b = in.u16() % (lastBlock + 3);
            if (!write) {
                if (b == lastBlock) lastAckFed = true;
                t->onDatagram(AckBytes(b));
            } else {
                const std::size_t len = in.byte() % (blk + 2);
                std::vector<std::uint8_t> v;
                const auto body = Pattern(len, static_cast<std::uint8_t>(b));
                EncodeData(v, b, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
                t->onDatagram(v);
            }
            break;
        }
        case 2:
        case 3: {  // arbitrary bytes
            silentFires = 0;
            const std::size_t len = in.byte();
            const auto bytes = in.bytes(len);
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            if (!write && PeekOpcode(copy) == 4 && copy.size() == 4 &&
                static_cast<std::uint16_t>(copy[2] << 8 | copy[3]) == lastBlock)
                lastAckFed = true;
            t->onDatagram(copy);
            break;
        }
        case 4: {  // the server stops
            const std::uint8_t how = in.byte() % 8;
            if (how == 1) {
                // The same client's next request arrived.
                t->supersede();
                break;
            }
            if (how != 0) break;
            t->abort({ErrorCode::NotDefined, "Server shutting down"});
            if (before == Phase::Running) {
                FUZZ_CHECK(t->result().errorSent, "an aborted transfer did not tell its client");
                FUZZ_CHECK(t->result().outcome == Outcome::Aborted, "abort did not end as Aborted");
            }
            FUZZ_CHECK(t->phase() == Phase::Ended, "abort left the transfer running");
            break;
        }
        case 5: {  // what a well-behaved client would send next
            silentFires = 0;
            if (!write) {
                if (highestData == lastBlock) lastAckFed = true;
                t->onDatagram(AckBytes(static_cast<std::uint16_t>(highestData)));
            } else {
                const bool end = in.byte() % 4 == 0;
                const auto body = Pattern(end ? in.byte() % blk : blk, op);
                std::vector<std::uint8_t> v;
                EncodeData(v, static_cast<std::uint16_t>(highestAck + 1),
                           {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
                t->onDatagram(v);
            }
            break;
        }
        }
        if (before == Phase::Ended) FUZZ_CHECK(port.sent.empty(), "an ended transfer sent a datagram");
        examine(op % 6 == 0);
        // Waits measured from the round trip (from the floor up to initial,
        // doubling) come before the counted ones.
        if (t->phase() == Phase::Running)
            FUZZ_CHECK(silentFires <= static_cast<int>(timing.maxRetries) + 1 + kFastWaits,
                       "the transfer outlived its retries with a silent peer");
        if (t->phase() == Phase::Lingering) FUZZ_CHECK(silentFires <= static_cast<int>(timing.maxRetries) + 2,
                                                       "lingering outlived its dally");
        if (t->phase() == Phase::Ended && before == Phase::Ended) continue;
    }
    // Drive to the end with silence: a bounded number of fires must end it.
    for (int i = 0; i < 64 && t->phase() != Phase::Ended && port.armed; ++i) {
        port.armed = false;
        port.elapse();
        t->onTimer();
        examine(true);
    }
    FUZZ_CHECK(t->phase() == Phase::Ended, "silence did not end the transfer");

    const auto& r = t->result();
    if (r.outcome == Outcome::Completed) {
        if (!write) {
            FUZZ_CHECK(lastAckFed, "download completed without the last block's ACK");
            if (mode == Mode::Octet) FUZZ_CHECK(r.bytes == file.size(), "completed download counted the wrong bytes");
        } else {
            FUZZ_CHECK(stream.commits == 1, "a completed upload was not committed exactly once");
            if (mode == Mode::Octet) FUZZ_CHECK(r.bytes == stream.data.size(), "upload bytes differ from what was written");
        }
    } else if (write) {
        FUZZ_CHECK(stream.commits == 0 || (stream.failed && r.outcome == Outcome::LocalError),
                   "a failed upload was committed");
    }
    FUZZ_CHECK(stream.commits <= 1, "committed more than once");
    if (stream.failed && r.outcome == Outcome::LocalError) {
        FUZZ_CHECK(r.errorSent, "a stream failure did not send an ERROR");
        if (stream.failKind == 0) FUZZ_CHECK(r.sent.code == ErrorCode::DiskFull, "a full disk was not ERROR 3");
        else FUZZ_CHECK(!r.sent.message.empty(), "a stream failure's ERROR has no text");
    }
    return 0;
}
