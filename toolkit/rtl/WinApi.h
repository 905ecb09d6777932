#pragma once
// The Windows calls the program makes. On Windows these are the real ones from
// <windows.h>; on Linux they are shims with the same contract and Windows error
// codes, with the last error kept per thread.
#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using LPCSTR = const char*;
using LPSECURITY_ATTRIBUTES = void*;

enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_WRITE_PROTECT = 19,
    ERROR_GEN_FAILURE = 31,
    ERROR_DISK_FULL = 112,
    ERROR_INVALID_NAME = 123,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_IO_DEVICE = 1117,
};

/// Creates one directory level (the parent must exist). Windows paths map to
/// native ones as WinPath.h describes. Returns nonzero on success; otherwise
/// sets this thread's last error: 183 when the name exists (a file counts),
/// 3 when the parent is missing or the drive does not exist, 5 when access is
/// denied (also a read-only file system), 123 for an empty or invalid name,
/// 206 for a name too long, 112 for a full disk; 0 on success. Any thread.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);

/// The calling thread's last error code. Any thread.
DWORD GetLastError();

/// Sets the calling thread's last error code. Any thread.
void SetLastError(DWORD code);
#endif
