#include "toolkit/rtl/WinApi.h"

#include <sys/stat.h>

#include <cerrno>

#include "toolkit/rtl/WinPath.h"

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

DWORD windowsErrorFromErrno(int error) {
    switch (error) {
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_NAME;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

BOOL fail(DWORD code) {
    lastError = code;
    return 0;
}

}  // namespace

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES /*securityAttributes*/) {
    if (pathName == nullptr || *pathName == '\0') return fail(ERROR_INVALID_NAME);
    const auto native = NativePath(pathName);
    if (!native) return fail(ERROR_PATH_NOT_FOUND);  // a drive that does not exist
    // One level, like the Windows call: a missing parent is an error, not
    // something to create. The umask trims 0777 as for any new directory.
    if (mkdir(native->c_str(), 0777) != 0) return fail(windowsErrorFromErrno(errno));
    lastError = ERROR_SUCCESS;
    return 1;
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}
