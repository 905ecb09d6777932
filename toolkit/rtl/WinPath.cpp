#include "toolkit/rtl/WinPath.h"

#include <algorithm>

namespace {

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<String> NativePath(const String& windowsPath, const String& home) {
    String path = windowsPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() < 2 || path[1] != ':' || !isDriveLetter(path[0])) {
        // Native absolute ("/srv/tftp") or relative to the working directory.
        return path;
    }
    // Only drive C: exists, and it is the user's home, so the default share
    // "C:\TFTP-Root" is writable without privileges. A drive-relative form
    // ("C:dir") has no current directory to be relative to here: it is taken
    // from the drive's root.
    if (path[0] != 'C' && path[0] != 'c') return std::nullopt;
    if (home.empty()) return std::nullopt;
    String root = home;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    String rest = path.substr(2);
    if (rest.empty()) return root;
    if (root == "/") root.clear();
    if (rest.front() != '/') rest.insert(rest.begin(), '/');
    return root + rest;
}

String JoinPath(const String& directory, const String& name) {
#ifdef _WIN32
    return directory + '\\' + name;
#else
    const std::optional<String> native = NativePath(directory);
    String relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return (native ? *native : directory) + '/' + relative;
#endif
}
