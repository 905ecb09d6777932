#pragma once
// Windows error codes as the library reports them: a std::error_code in the
// system category (whose default_error_condition gives the portable errc, so
// ERROR_DISK_FULL compares equal to std::errc::no_space_on_device) and the
// system's own text for messages.
#include <windows.h>

#include <system_error>

#include "toolkit/rtl/SysUtils.h"

/// error as a std::error_code of std::system_category(). Any thread.
std::error_code WindowsErrorCode(DWORD error);

/// The system's message for error, without the trailing line break, or
/// "Windows error N" when the system has none. Any thread.
String WindowsErrorText(DWORD error);
