// On Windows paths are used as they are: the mapping is the identity.
#include "toolkit/rtl/WinPath.h"

#include <windows.h>
#include <shlobj.h>

String UserHomeDirectory() {
    char path[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path))) return path;
    throw Exception("Cannot find the user's profile directory");
}

std::optional<String> NativePath(const String& windowsPath) { return windowsPath; }
