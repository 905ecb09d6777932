#pragma once
// One completion event as a test's handler saw it: what the engine reported
// and whether it handed the stream back. The engine harness (Engine.h) and
// the interoperability suite's share server record the same thing.
#include "tftp/ServerTypes.h"

namespace tests {

/// One OnTransferComplete, recorded. Any thread (a plain value).
struct Completion {
    bool success = false;  ///< as the engine reported it
    TPeerInfo peer;  ///< the client
    bool write = false;  ///< an upload
    bool hadStream = false;  ///< the event carried a stream back
};

}  // namespace tests
