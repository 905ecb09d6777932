#include "toolkit/share/SharePath.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "toolkit/rtl/WinPath.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "toolkit/rtl/Beneath_posix.h"
#endif

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// A name leaves the share if it names a drive or an alternate data stream (any
// colon), or climbs with a ".." component. Both separators count, because the
// joined path is read as a Windows path (backslash) and mapped to a POSIX one
// (slash). A NUL would cut the path the system sees short of the text checked
// here, so it is refused as well. Leading separators are gone by now (see
// ShareRelativeName): a rooted name is read from the share's root.
bool leavesShare(const String& name) {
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

String ShareRelativeName(const String& name) {
    // GRUB's network images ask for "/grub/x86_64-efi/normal.mod", and other
    // TFTP servers read such a name from their root: the share is the root
    // here. Every climb is still refused after this, so nothing outside the
    // share becomes reachable.
    std::size_t start = 0;
    while (start < name.size() && isSeparator(name[start])) ++start;
    return name.substr(start);
}

std::optional<String> ResolveSharePath(const String& share, const String& name) {
    const String relative = ShareRelativeName(name);
    if (leavesShare(relative)) return std::nullopt;
    return JoinPath(share, relative);
}

bool ShareFileExists(const String& share, const String& fileName) {
    const String prefix = JoinPath(share, String());
    if (fileName.compare(0, prefix.size(), prefix) != 0) return true;
    // Resolving the rest again must give the same name back, or the name is
    // one the path rules refused that merely starts like the share.
    const String relative = fileName.substr(prefix.size());
    if (ResolveSharePath(share, relative) != fileName) return true;
#ifdef _WIN32
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(fileName), error);
#else
    // Looked up as the streams open: beneath the share. A name that passes a
    // link leading out exists as far as the client is told, so its refusal
    // says "access violation" and nothing about the file beyond the link.
    const std::optional<String> native = NativePath(share);
    if (!native) return false;
    const int root = open(native->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    const int fd = OpenBeneath(root, relative, O_PATH);
    close(root);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return LeadsOutside(-fd);
#endif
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
    // COM and LPT take a digit 0-9 or a superscript one, two or three (code
    // page 1252's 0xB9, 0xB2, 0xB3; the system's ANSI page maps them so on
    // Western systems, and Win32 treats the names as devices).
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
        const auto digit = static_cast<unsigned char>(base[3]);
        if ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3) return true;
    }
    return false;
}
