/*
 * Builds the errors sent to clients from protocol codes or system errors. FromSystemError() picks
 * a code by condition, and StandardError() takes its text from ErrorText(), so the wording has one
 * source.
 */
#include "tftp/Errors.h"

namespace tftp {

std::string ErrorText(std::uint16_t code) {
    // The enum's fixed underlying type can hold every 16-bit value, so the cast is valid for
    // unlisted codes, which match no case and reach the return below: 9 gives "Unknown error code
    // 9".
    switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::NotDefined: return "Not defined";
    case ErrorCode::FileNotFound: return "File not found";
    case ErrorCode::AccessViolation: return "Access violation";
    case ErrorCode::DiskFull: return "Disk full or allocation exceeded";
    case ErrorCode::IllegalOperation: return "Illegal TFTP operation";
    case ErrorCode::UnknownTid: return "Unknown transfer ID";
    case ErrorCode::FileExists: return "File already exists";
    case ErrorCode::NoSuchUser: return "No such user";
    case ErrorCode::OptionRefused: return "Option negotiation refused";
    }
    return "Unknown error code " + std::to_string(code);
}

TftpError StandardError(ErrorCode code) { return {code, ErrorText(static_cast<std::uint16_t>(code))}; }

TftpError ServerOutOfResources() { return {ErrorCode::NotDefined, std::string(kOutOfResources)}; }

TftpError ServerShuttingDown() { return {ErrorCode::NotDefined, "Server shutting down"}; }

bool OutOfDescriptors(std::error_code ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
}

TftpError FromSystemError(std::error_code ec, std::string_view context) {
    // Compare against generic conditions so both errno values and Windows
    // system errors map the same way.
    const auto is = [&](std::errc e) { return ec == std::make_error_condition(e); };
    // Shortages answer with code 0, so a client does not take a passing lack of resources for a
    // problem with the file it named.
    if (OutOfDescriptors(ec) || is(std::errc::not_enough_memory) || is(std::errc::no_buffer_space))
        return ServerOutOfResources();
    if (is(std::errc::no_such_file_or_directory) || is(std::errc::not_a_directory))
        return StandardError(ErrorCode::FileNotFound);
    if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted) ||
        is(std::errc::read_only_file_system) || is(std::errc::is_a_directory))
        return StandardError(ErrorCode::AccessViolation);
    if (is(std::errc::no_space_on_device) || is(std::errc::file_too_large))
        return StandardError(ErrorCode::DiskFull);
    if (is(std::errc::file_exists)) return StandardError(ErrorCode::FileExists);
    std::string text(context);
    // An empty context adds no separator. A zero ec has no failure to describe, so "read failed"
    // then becomes "read failed: unknown failure".
    if (!text.empty()) text += ": ";
    text += ec ? ec.message() : std::string("unknown failure");
    return {ErrorCode::NotDefined, text};
}

}  // namespace tftp
