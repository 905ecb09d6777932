#include "tftp/ServerEvents.h"

#include <iostream>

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

}  // namespace tftp
