#pragma once
// The sending side of a transfer (the server's answer to an RRQ): RFC 1350
// lock-step, or RFC 7440 windows with go-back-N from the last acknowledged
// block. It holds one window of encoded DATA packets and nothing more.
#include "tftp/Netascii.h"
#include "tftp/Transfer.h"

namespace tftp {

class Sender final : public Transfer {
public:
    /// oack: the options to acknowledge, empty for none (then block 1 goes
    /// out at once). Called on the transfer's thread, as are all members.
    Sender(TransferPort& port, TStream& stream, Mode mode, const TransferParams& params, const Timing& timing,
           std::vector<Option> oack);

    void start() override;
    void onDatagram(std::span<const std::uint8_t> datagram) override;
    void onTimer() override;

private:
    void onAck(std::uint16_t block);
    /// Reads blocks into the window until it is full or the file has ended.
    /// false when reading failed (the transfer is then finished).
    bool fill();
    /// Sends every block held, oldest first: go-back-N resends from base.
    void sendWindow();
    std::size_t slotSize() const { return kDataHeader + params_.blockSize; }
    std::uint8_t* slot(std::uint64_t seq) { return window_.data() + (seq % slots_) * slotSize(); }
    /// One block's payload from the stream (octet) or through the encoder.
    std::size_t readBlock(std::uint8_t* dst, std::size_t n);

    bool awaitingOackAck_ = false;
    std::size_t slots_ = 1;                   ///< window slots: windowSize, or fewer for a small file
    std::vector<std::uint8_t> window_;        ///< slots_ × (header + block)
    std::vector<std::uint32_t> lengths_;      ///< datagram length per slot
    std::vector<std::span<const std::uint8_t>> batch_;
    std::uint64_t base_ = 1;                  ///< oldest unacknowledged block (64-bit: no wrap)
    std::uint64_t held_ = 0;                  ///< blocks in the window from base_ on
    bool readAll_ = false;                    ///< the short (last) block is in the window
    std::uint64_t lastSeq_ = 0;
    NetasciiEncoder encoder_;
    std::vector<std::uint8_t> raw_;           ///< netascii: local bytes not yet encoded
    std::size_t rawPos_ = 0;
    bool rawEof_ = false;
};

}  // namespace tftp
