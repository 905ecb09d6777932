#include "toolkit/share/SharePath.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "toolkit/rtl/WinPath.h"

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// A name leaves the share if it is rooted, names a drive or an alternate data
// stream (any colon), or climbs with a ".." component. Both separators count,
// because the joined path is read as a Windows path (backslash) and mapped to
// a POSIX one (slash). A NUL would cut the path the system sees short of the
// text checked here, so it is refused as well.
bool leavesShare(const String& name) {
    if (!name.empty() && isSeparator(name.front())) return true;
    if (name.find(':') != String::npos) return true;
    if (name.find('\0') != String::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !isSeparator(name[end])) ++end;
        const String component = name.substr(start, end - start);
        if (component == "..") return true;
#ifdef _WIN32
        if (IsUnsafeWindowsComponent(component)) return true;
#endif
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<String> ResolveSharePath(const String& share, const String& name) {
    if (leavesShare(name)) return std::nullopt;
    return share + '\\' + name;
}

bool ShareFileExists(const String& share, const String& fileName) {
    const String prefix = share + '\\';
    if (fileName.compare(0, prefix.size(), prefix) != 0) return true;
    // Resolving the rest again must give the same name back, or the name is
    // one the path rules refused that merely starts like the share.
    if (ResolveSharePath(share, fileName.substr(prefix.size())) != fileName) return true;
    const std::optional<String> native = NativePath(fileName);
    if (!native) return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(*native), error);
}

bool IsUnsafeWindowsComponent(const String& component) {
    // Win32 strips trailing dots and blanks from a component, so "... " or
    // ".. " climb like "..".
    const bool onlyDotsAndBlanks =
        std::all_of(component.begin(), component.end(), [](char c) { return c == '.' || c == ' '; });
    if (onlyDotsAndBlanks && std::count(component.begin(), component.end(), '.') >= 2) return true;

    // A device name opens the device in any directory, whatever extension
    // follows it ("nul.txt", "COM1 .bin").
    String base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static const std::array<const char*, 6> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(devices.begin(), devices.end(), base) != devices.end()) return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}
