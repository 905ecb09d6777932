#pragma once
// The receiving side of a transfer (the server's answer to a WRQ): writes
// each block in order, acknowledges every block (lock-step) or every window
// (RFC 7440), asks for a resend from the first gap, commits the stream
// before the last ACK and then lingers to re-ACK a repeated last block.
#include "tftp/Netascii.h"
#include "tftp/Transfer.h"

namespace tftp {

class Receiver final : public Transfer {
public:
    /// How far ahead of the data received an upload with an announced size
    /// reserves disk space; renewed when the data comes within half of it.
    static constexpr std::uint64_t kReserveStep = std::uint64_t{4} << 20;
    /// The shortest wait before an upload's OACK is repeated (no DATA yet):
    /// longer than the clients' own resend of their first DATA.
    static constexpr std::chrono::milliseconds kOackRepeatAfter{3500};

    /// negotiation.accepted: the options to acknowledge; empty for none (then ACK 0 goes out).
    /// Called on the transfer's thread, as are all members.
    Receiver(TransferPort& port, TStream& stream, Mode mode, const Negotiation& negotiation, const Timing& timing);

    void start() override;
    void onDatagram(std::span<const std::uint8_t> datagram) override;
    void onTimer() override;

private:
    void onData(std::uint16_t block, std::span<const std::uint8_t> payload);
    void sendAck(std::uint64_t seq);
    /// Takes a block's payload (written when the buffer fills, and on the
    /// last block, which also commits); false when the stream failed.
    bool store(std::span<const std::uint8_t> payload, bool last);

    std::uint64_t expected_ = 1;   ///< next block in order (64-bit: no wrap)
    std::uint64_t lastAcked_ = 0;  ///< the last block acknowledged (0: the request)
    std::uint32_t sinceAck_ = 0;   ///< in-order blocks since the last ACK
    bool gapReported_ = false;     ///< one ACK per gap, not one per stray block
    bool oackOutstanding_ = false; ///< no DATA yet: a timeout resends the OACK
    const bool ackZeroForOack_;    ///< curl's request: a timeout answers ACK 0 in place of the OACK
    std::int64_t reservedTo_ = 0;  ///< disk reserved so far for an announced size
    /// Reserves the next step once received comes near the reserve; false
    /// when the disk cannot hold it (finished then).
    bool reserveAhead(std::uint64_t received);
    /// Arms the wait for the next DATA: armWait(), but at least
    /// kOackRepeatAfter (or the timing's ceiling, if lower) while a timeout
    /// would repeat the OACK.
    void armWaitForData();
    /// Writes what is buffered; false when the stream failed (finished then).
    bool flush();

    NetasciiDecoder decoder_;
    std::vector<std::uint8_t> converted_;
    // In-order payload gathered into one write: a write per block costs more
    // in the file system than the whole network path. Bounded by a window
    // (at least 16 KiB, at most 256 KiB), flushed before the last ACK.
    std::vector<std::uint8_t> pending_;
    std::size_t pendingCapacity_ = 0;
};

}  // namespace tftp
