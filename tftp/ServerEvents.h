#pragma once
// The component's events as the engine raises them: each raiser catches what
// a handler throws, so a faulty handler cannot take an engine thread down.
// The event threads they run on are EventThreads; what a stop waits for is
// InFlight.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tftp/ServerTypes.h"

namespace tftp {

/// The last resort when the status handler itself fails: it cannot be told
/// through itself. Any thread.
void Report(const char* where, const std::string& what);

class ServerEvents {
public:
    /// Keeps the handlers; sender is what each event names as its sender
    /// (the component). Controlling thread.
    ServerEvents(TObject* sender, TTransferCompleteEvent onTransferComplete, TStatusEvent onStatus,
                 TUDPReadEvent onUDPRead);

    /// OnStatus, guarded. Event thread.
    void status(int code, const std::string& text);
    /// OnUDPRead, guarded. Event thread.
    void udpRead(std::span<const std::uint8_t> data, const TSocketBinding& binding);
    /// OnTransferComplete, guarded; without a handler the stream is released
    /// here. Event thread.
    void complete(bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream, bool write);

private:
    TObject* const sender_;
    TTransferCompleteEvent onTransferComplete_;
    TStatusEvent onStatus_;
    TUDPReadEvent onUDPRead_;
};

}  // namespace tftp
