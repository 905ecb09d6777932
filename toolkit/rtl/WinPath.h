#pragma once
// Windows paths on a POSIX system. On Windows paths are used as they are and
// this mapping is the identity.
#include <optional>
#include "toolkit/rtl/SysUtils.h"

/// Maps a Windows-form path to a native one:
///  - "C:\dir\file" (drive C:, either case, backslashes or slashes) becomes
///    "<home>/dir/file", where home is the user's home directory;
///  - any other drive letter does not exist: std::nullopt;
///  - a native absolute path ("/srv/tftp") is used as it stands, its
///    backslashes turned into slashes;
///  - a relative path stays relative to the working directory.
/// Backslashes are separators; nothing else is normalised. An empty home
/// means drive C: does not exist either. The mapping is the same pure function
/// on every platform, so its table test runs everywhere. Any thread.
std::optional<String> NativePath(const String& windowsPath, const String& home);

/// As above, with the home directory of the user running the process, taken
/// from the user database (getpwuid), not from the environment. Any thread.
std::optional<String> NativePath(const String& windowsPath);

/// The user's home directory from the user database, looked up once per
/// process; empty when the user has no entry. Any thread.
String UserHomeDirectory();

/// A name in a directory as the platform writes it: on Windows directory +
/// "\" + name, as plain text; elsewhere the native form of directory (the
/// text itself when it maps to none) + "/" + name with its backslashes turned
/// into slashes. Nothing else is trimmed or normalised. Any thread.
String JoinPath(const String& directory, const String& name);
