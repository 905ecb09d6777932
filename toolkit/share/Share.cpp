#include "toolkit/share/Share.h"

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

bool onlyDotsAndBlanks(const String& component) {
    return std::all_of(component.begin(), component.end(), [](char c) { return c == '.' || c == ' '; });
}

// Why a stream's error refused the open, from its portable code (Windows
// codes compare equal to these conditions too).
ShareRefusal refusalOf(const EStreamError& error) {
    const std::error_code code = error.code();
    if (code == std::errc::cross_device_link) return ShareRefusal::LinkLeadsOut;
    if (code == std::errc::too_many_symbolic_link_levels) return ShareRefusal::TooManyLinks;
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
        return ShareRefusal::Missing;
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return ShareRefusal::NoPermission;
    if (code == std::errc::is_a_directory) return ShareRefusal::Directory;
    if (code == std::errc::invalid_argument) return ShareRefusal::NotRegularFile;
    if (code == std::errc::device_or_resource_busy) return ShareRefusal::Locked;
    if (code == std::errc::filename_too_long) return ShareRefusal::NameTooLong;
    return ShareRefusal::Other;
}

}  // namespace

const char* ShareRefusalText(ShareRefusal refusal) {
    switch (refusal) {
    case ShareRefusal::ParentComponent: return "a parent-directory component";
    case ShareRefusal::DriveOrStream: return "a drive or stream colon";
    case ShareRefusal::Device: return "a device name";
    case ShareRefusal::NulCharacter: return "a NUL character in the name";
    case ShareRefusal::TemporaryName: return "the name of a temporary upload file";
    case ShareRefusal::LinkLeadsOut: return "a link leading out of the share that is not owned alike";
    case ShareRefusal::TooManyLinks: return "too many levels of links";
    case ShareRefusal::Missing: return "no such file";
    case ShareRefusal::NoPermission: return "no permission";
    case ShareRefusal::Directory: return "a directory";
    case ShareRefusal::NotRegularFile: return "not a regular file";
    case ShareRefusal::Locked: return "locked by another program";
    case ShareRefusal::NameTooLong: return "name too long";
    case ShareRefusal::Other: return "cannot be opened";
    }
    return "cannot be opened";
}

String ShareRelativeName(const String& name) {
    // GRUB's network images ask for "/grub/x86_64-efi/normal.mod", and other
    // TFTP servers read such a name from their root: the share is the root
    // here. Every climb is still refused after this, so nothing outside the
    // share becomes reachable.
    std::size_t start = 0;
    while (start < name.size() && isSeparator(name[start])) ++start;
    return name.substr(start);
}

namespace {

// Why the name's text is refused, std::nullopt when it is fine.
std::optional<ShareRefusal> nameRefusal(const String& name) {
    // Both separators count, because the joined path is read as a Windows
    // path (backslash) and mapped to a POSIX one (slash). A NUL would cut the
    // path the system sees short of the text checked here.
    if (name.find('\0') != String::npos) return ShareRefusal::NulCharacter;
    if (name.find(':') != String::npos) return ShareRefusal::DriveOrStream;
    const String relative = ShareRelativeName(name);
    String component;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !isSeparator(relative[end])) ++end;
        component = relative.substr(start, end - start);
        if (component == "..") return ShareRefusal::ParentComponent;
#ifdef _WIN32
        if (IsUnsafeWindowsComponent(component))
            return onlyDotsAndBlanks(component) ? ShareRefusal::ParentComponent : ShareRefusal::Device;
#endif
        start = end + 1;
    }
    // The last component: a client must not plant a file that the start-up
    // cleanup would take for a leftover, nor fetch one half written.
    if (IsStagingName(component)) return ShareRefusal::TemporaryName;
    return std::nullopt;
}

}  // namespace

ShareName Share::Resolve(const String& name) const {
    return ShareName(name, JoinPath(directory_, ShareRelativeName(name)), nameRefusal(name));
}

std::unique_ptr<TFileStream> Share::Open(const ShareName& name, std::uint16_t mode) const {
    if (const std::optional<ShareRefusal> refusal = name.Refusal()) {
        throw EShareRefusal(*refusal,
                            String(mode == fmCreate ? "Cannot create file " : "Cannot open file ") + "\"" +
                                name.Path() + "\"",
                            ShareRefusalText(*refusal), std::make_error_code(std::errc::permission_denied));
    }
    try {
        return std::make_unique<TFileStream>(directory_, ShareRelativeName(name.Requested()), mode);
    } catch (const EStreamError& error) {
        throw EShareRefusal(refusalOf(error), error);
    }
}

bool Share::FileExists(const String& requested, const String& handled) const {
    // A name the rules refused counts as existing: its refusal is an access
    // violation, so a client cannot probe the disk outside the share.
    const ShareName name = Resolve(requested);
    if (!name || name.Path() != handled) return true;
#ifdef _WIN32
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(handled), error);
#else
    // Looked up as the streams open: beneath the share. A name that passes a
    // link leading out exists as far as the client is told, so its refusal
    // says "access violation" and nothing about the file beyond the link.
    String slashed = ShareRelativeName(requested);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::optional<String> native = NativePath(directory_);
    if (!native) return false;
    const int root = open(native->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    const int fd = OpenBeneath(root, slashed, O_PATH);
    close(root);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return LeadsOutside(-fd) || -fd == ELOOP;
#endif
}

StaleStagingFiles Share::RemoveStaleStagingFiles(const std::atomic<bool>* stop) const {
    return ::RemoveStaleStagingFiles(directory_, stop);
}

bool IsUnsafeWindowsComponent(const String& component) {
    // Win32 strips trailing dots and blanks from a component, so "... " or
    // ".. " climb like "..".
    if (onlyDotsAndBlanks(component) && std::count(component.begin(), component.end(), '.') >= 2) return true;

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
