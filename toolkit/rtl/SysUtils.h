#pragma once
// Run-time library: the text type, the exception family and the number
// conversions the program uses. No GUI and no platform headers here.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

/// The program's text: 8-bit, in the system code page (UTF-8 on Linux).
using String = std::string;

/// Root of the library's exception family. Any std::exception also counts as
/// a member of the family where errors are shown (its what() is the message).
class Exception : public std::runtime_error {
public:
    /// Any thread.
    explicit Exception(const String& message) : std::runtime_error(message) {}
    /// The message shown in the error box. Any thread.
    String Message() const { return what(); }
};

/// Raised by StrToInt for text that is not a signed 32-bit decimal integer.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

/// Raised by streams: opening, reading, writing or committing a file failed.
/// code() carries the operating system's reason, so callers can tell a full
/// disk from a missing file without parsing the message, and Reason() its
/// text, for a line that names the file already.
class EStreamError : public Exception {
public:
    /// A message that says it all. Any thread.
    EStreamError(const String& message, std::error_code code)
        : Exception(message), code_(code) {}
    /// The message "<what failed>: <reason>" ("Cannot open file "a.bin":
    /// Permission denied"), the reason kept apart. Any thread.
    EStreamError(const String& what, const String& reason, std::error_code code)
        : Exception(what + ": " + reason), code_(code), reason_(reason) {}
    /// The operating system's reason (generic or system category). Any thread.
    std::error_code code() const noexcept { return code_; }
    /// Why, without what failed ("Permission denied"); the whole message
    /// when it was given whole. Any thread.
    String Reason() const { return reason_.empty() ? Message() : reason_; }

private:
    std::error_code code_;
    String reason_;
};

/// The file could not be opened for reading (missing, locked, a directory...).
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

/// The file could not be created or replaced.
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

/// Reading or writing an open stream failed (the disk filled up, an I/O error).
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

/// Optional sign and decimal digits in the signed 32-bit range; anything else
/// (empty, blanks, trailing characters, overflow) raises EConvertError whose
/// message quotes the text. Any thread.
int StrToInt(const String& text);

/// Decimal form of value. Any thread.
String IntToStr(int value);
