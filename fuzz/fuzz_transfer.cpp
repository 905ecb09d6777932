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
#include "tests/support/FakePort.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tftp/Netascii.h"
#include "tftp/Receiver.h"
#include "tftp/Sender.h"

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

/// The suites' fake port, which also refuses a timer armed for no time at
/// all.
struct Port final : tests::FakePort {
    void armTimer(std::chrono::microseconds after) override {
        FUZZ_CHECK(after.count() > 0, "timer armed for no time at all");
        FakePort::armTimer(after);
    }
};

/// The suites' in-memory stream, which also refuses a write once it is
/// committed.
struct Stream final : tests::MemoryStream {
    using MemoryStream::MemoryStream;
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        FUZZ_CHECK(!committed, "write after commit");
        return MemoryStream::Write(buffer, count);
    }
};

std::string ToNetascii(const std::string& local) {
    NetasciiEncoder enc;
    std::vector<std::uint8_t> out(local.size() * 2 + 2);
    const auto step = enc.encode({reinterpret_cast<const std::uint8_t*>(local.data()), local.size()}, out);
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.produced));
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

    // A stream call of any kind may fail: a full disk, an I/O error, or an
    // exception of another kind.
    tests::Fault fault;
    int failKind = 0;  // 0 ENOSPC, 1 EIO, 2 a foreign std::exception
    if (faultSel & 0x80) {
        fault.failAtCall = faultSel & 0x1F;
        failKind = (faultSel >> 5) & 3;
        if (failKind == 3) failKind = 0;
        if (failKind == 0) fault.code = std::make_error_code(std::errc::no_space_on_device);
        if (failKind == 1) fault.code = std::make_error_code(std::errc::io_error);
        fault.foreign = failKind == 2;
    }
    std::string file;          // the download's file, in its local form
    std::string wireFile;      // what the client must receive
    if (!write) {
        file = tests::Pattern(fileSize, flags);
        wireFile = mode == Mode::Netascii ? ToNetascii(file) : file;
    } else if (flags & 16) {
        params.transferSize = static_cast<std::int64_t>(fileSize);
    }
    const auto ledger = std::make_shared<tests::Ledger>();
    Stream stream(file, ledger, "fuzzed", fault);
    stream.knownSize = !(flags & 8);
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
        if (stream.faulted && t->phase() != Phase::Ended && !t->result().ok())
            FUZZ_CHECK(false, "a stream failure did not end the transfer");
    };

    t->start();
    examine(false);
    int events = 0;
    while (!in.empty() && events++ < 2000) {
        const Phase before = t->phase();
        const std::uint8_t op = in.byte();
        // Time moves a little between datagrams, so round trips are measured.
        if (op % 6 != 0) port.advance(std::chrono::microseconds(op) * 40);
        switch (op % 6) {
        case 0: {  // the timer fires (only when armed, as the adapter does)
            if (!port.armed) break;
            port.fire(*t);
            ++silentFires;
            break;
        }
        case 1: {  // a well-formed ACK (downloads) or DATA (uploads) near where the transfer is
            silentFires = 0;
            const std::uint16_t b = in.u16() % (lastBlock + 3);
            if (!write) {
                if (b == lastBlock) lastAckFed = true;
                t->onDatagram(tests::EncodedAck(b));
            } else {
                const std::size_t len = in.byte() % (blk + 2);
                std::vector<std::uint8_t> v;
                const auto body = tests::Pattern(len, static_cast<std::uint8_t>(b));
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
                t->onDatagram(tests::EncodedAck(static_cast<std::uint16_t>(highestData)));
            } else {
                const bool end = in.byte() % 4 == 0;
                const auto body = tests::Pattern(end ? in.byte() % blk : blk, op);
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
        port.fire(*t);
        examine(true);
    }
    FUZZ_CHECK(t->phase() == Phase::Ended, "silence did not end the transfer");

    const auto& r = t->result();
    if (r.outcome == Outcome::Completed) {
        if (!write) {
            FUZZ_CHECK(lastAckFed, "download completed without the last block's ACK");
            if (mode == Mode::Octet) FUZZ_CHECK(r.bytes == file.size(), "completed download counted the wrong bytes");
        } else {
            FUZZ_CHECK(ledger->commits == 1, "a completed upload was not committed exactly once");
            if (mode == Mode::Octet) FUZZ_CHECK(r.bytes == stream.data().size(), "upload bytes differ from what was written");
        }
    } else if (write) {
        FUZZ_CHECK(ledger->commits == 0 || (stream.faulted && r.outcome == Outcome::LocalError),
                   "a failed upload was committed");
    }
    FUZZ_CHECK(ledger->commits <= 1, "committed more than once");
    if (stream.faulted && r.outcome == Outcome::LocalError) {
        FUZZ_CHECK(r.errorSent, "a stream failure did not send an ERROR");
        if (failKind == 0) FUZZ_CHECK(r.sent.code == ErrorCode::DiskFull, "a full disk was not ERROR 3");
        else FUZZ_CHECK(!r.sent.message.empty(), "a stream failure's ERROR has no text");
    }
    return 0;
}
