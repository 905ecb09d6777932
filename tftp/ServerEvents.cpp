#include "tftp/ServerEvents.h"

#include <algorithm>
#include <iostream>

#include "toolkit/rtl/FreeMemory.h"

namespace tftp {

void Report(const char* where, const std::string& what) {
    std::cerr << "TTrivialFTPServer: " << where << ": " << what << std::endl;
}

ServerEvents::ServerEvents(TObject* sender, TTransferCompleteEvent onTransferComplete, TStatusEvent onStatus,
                           TUDPReadEvent onUDPRead)
    : sender_(sender),
      onTransferComplete_(std::move(onTransferComplete)),
      onStatus_(std::move(onStatus)),
      onUDPRead_(std::move(onUDPRead)) {}

void ServerEvents::startPool(std::size_t minThreads) { pool_ = std::make_unique<HandlerPool>(minThreads, sender_); }

void ServerEvents::postHeld(std::function<void()> task) {
    hold();
    pool_->post([this, task = std::move(task)] {
        task();
        release();
    });
}

void ServerEvents::status(int code, const std::string& text) {
    if (!onStatus_) return;
    try {
        onStatus_(sender_, code, text);
    } catch (const std::exception& e) {
        Report("OnStatus raised", e.what());
    } catch (...) {
        Report("OnStatus raised", "an exception that is not a std::exception");
    }
}

void ServerEvents::udpRead(std::span<const std::uint8_t> data, const TSocketBinding& binding) {
    if (!onUDPRead_) return;
    try {
        onUDPRead_(sender_, data, binding);
    } catch (const std::exception& e) {
        status(tsInfo, std::string("The datagram handler raised: ") + e.what());
    } catch (...) {
        status(tsInfo, "The datagram handler raised an exception that is not a std::exception");
    }
}

void ServerEvents::complete(bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream, bool write) {
    if (!onTransferComplete_) return;  // the stream is released here, by the component
    try {
        onTransferComplete_(sender_, success, peer, std::move(stream), write);
    } catch (const std::exception& e) {
        status(tsInfo, std::string("The transfer-complete handler raised: ") + e.what());
    } catch (...) {
        status(tsInfo, "The transfer-complete handler raised an exception that is not a std::exception");
    }
}

void ServerEvents::hold() {
    std::lock_guard lock(mutex_);
    ++inflight_;
    peakSinceTrim_ = std::max(peakSinceTrim_, inflight_);
}

void ServerEvents::release() {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        --inflight_;
        // A burst (a flood of requests, a lab booting) has drained, though a
        // few long transfers may still run: give its freed memory back
        // instead of keeping it for as long as we serve.
        if (peakSinceTrim_ >= kTrimAfterPeak && inflight_ <= peakSinceTrim_ / 16) {
            peakSinceTrim_ = inflight_;
            trim = true;
        }
    }
    changed_.notify_all();
    if (trim) ReleaseFreeMemory();
}

bool ServerEvents::waitSettled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return inflight_ == 0; });
    return inflight_ == 0;
}

}  // namespace tftp
