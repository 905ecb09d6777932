#pragma once
// TFTP error codes: one type, one message table, one mapping from the
// operating system's reasons. An errno never goes into a code field.
// Pure: any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tftp {

/// Error codes of RFC 1350 and RFC 2347.
enum class ErrorCode : std::uint16_t {
    NotDefined = 0,
    FileNotFound = 1,
    AccessViolation = 2,
    DiskFull = 3,
    IllegalOperation = 4,
    UnknownTid = 5,
    FileExists = 6,
    NoSuchUser = 7,
    OptionRefused = 8,
};

/// The standard text for a code ("File not found"...); codes we do not know
/// read "Unknown error code N".
std::string ErrorText(std::uint16_t code);

/// A TFTP error to send: a code and the text for the client.
struct TftpError {
    ErrorCode code = ErrorCode::NotDefined;
    std::string message;
};

/// code with its standard text (ErrorText), for a refusal that has nothing
/// more precise to say.
TftpError StandardError(ErrorCode code);

/// What every client of a stopping server is told: ERROR 0 "Server shutting
/// down", whether its transfer was running or not yet started.
TftpError ServerShuttingDown();

/// What a client is told when the server has no room for its transfer
/// (descriptors, memory, the admission queue): ERROR 0 with this text.
inline constexpr std::string_view kOutOfResources = "Server out of resources, try again later";
/// That error: ERROR 0 with kOutOfResources.
TftpError ServerOutOfResources();

/// true for the process or the system being out of descriptors
/// (EMFILE, ENFILE; WSAEMFILE maps to the same condition).
bool OutOfDescriptors(std::error_code ec);

/// Maps an operating-system reason to what the client is told: no such file
/// -> 1, permission -> 2, no space / too large -> 3, exists -> 6, out of
/// descriptors or memory -> 0 with kOutOfResources (the name is not at
/// fault); anything else is code 0 with the system's own text after context
/// ("read failed: ...").
TftpError FromSystemError(std::error_code ec, std::string_view context);

}  // namespace tftp
