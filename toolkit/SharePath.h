#pragma once
// Where a requested file lives in the share directory.
#include <optional>
#include "toolkit/SysUtils.h"

/// Joins share + "\" + name as plain text (nothing trimmed, added or
/// normalised), or refuses with std::nullopt when the name would leave the
/// share: it begins with a separator, contains a colon (a drive or stream
/// qualifier), or has a component that is exactly "..". Backslash and slash
/// are both separators. A name holding a NUL character is refused too (it
/// would cut the path the system sees short of the text checked). Any thread.
std::optional<String> ResolveSharePath(const String& share, const String& name);
