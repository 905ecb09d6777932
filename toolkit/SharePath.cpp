#include "toolkit/SharePath.h"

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
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<String> ResolveSharePath(const String& share, const String& name) {
    if (leavesShare(name)) return std::nullopt;
    return share + '\\' + name;
}
