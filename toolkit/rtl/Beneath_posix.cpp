#include "toolkit/rtl/Beneath_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's MAXSYMLINKS

// The components of a slash-separated text; empty and "." ones dropped, as
// the kernel would.
std::vector<String> componentsOf(const String& text) {
    std::vector<String> components;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == String::npos) end = text.size();
        String component = text.substr(at, end - at);
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        at = end + 1;
    }
    return components;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Walk {
    struct stat root {};
    int linksLeft = kMaxLinks;
};

// Whether the directory behind fd is the root or lies beneath it: its ".."
// chain is climbed to the top of the file system tree. Bounded, since a
// directory tree can be deep but not endless.
bool liesBeneath(int fd, const struct stat& root) {
    int current = dup(fd);
    if (current < 0) return false;
    bool beneath = false;
    for (int level = 0; level < 4096; ++level) {
        struct stat status {};
        if (fstat(current, &status) != 0) break;
        if (sameFile(status, root)) {
            beneath = true;
            break;
        }
        const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat parentStatus {};
        if (parent < 0 || fstat(parent, &parentStatus) != 0 || sameFile(parentStatus, status)) {
            if (parent >= 0) close(parent);
            break;  // the top: "/" is its own parent
        }
        close(current);
        current = parent;
    }
    close(current);
    return beneath;
}

BeneathLeaf failed(int error) {
    BeneathLeaf leaf;
    leaf.error = error;
    return leaf;
}

BeneathLeaf resolve(Walk& walk, int from, const std::vector<String>& components);

// The link name in directory, resolved to its target's leaf under the link
// policy.
BeneathLeaf followLink(Walk& walk, int directory, const String& name) {
    if (--walk.linksLeft < 0) return failed(ELOOP);
    struct stat link {};
    if (fstatat(directory, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    char text[PATH_MAX];
    const ssize_t length = readlinkat(directory, name.c_str(), text, sizeof text);
    if (length < 0) return failed(errno);
    if (static_cast<std::size_t>(length) >= sizeof text) return failed(ENAMETOOLONG);
    const String target(text, static_cast<std::size_t>(length));
    BeneathLeaf leaf;
    if (!target.empty() && target.front() == '/') {
        const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) return failed(errno);
        leaf = resolve(walk, top, componentsOf(target));
        close(top);
    } else {
        leaf = resolve(walk, directory, componentsOf(target));
    }
    if (leaf.error != 0 || liesBeneath(leaf.directory, walk.root)) return leaf;
    // A link leading out: followed only when its owner is root or owns the
    // target, so that whoever made it could have read the target anyway.
    if (link.st_uid == 0) return leaf;
    struct stat pointed {};
    if (fstatat(leaf.directory, leaf.name.c_str(), &pointed, AT_SYMLINK_NOFOLLOW) == 0 && pointed.st_uid == link.st_uid)
        return leaf;
    return failed(EXDEV);
}

// Opens the directory that name in directory is or leads to (not owned: from).
int openDirectory(Walk& walk, int directory, const String& name, int& error) {
    const int fd = openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = errno;
        close(fd);
        return -1;
    }
    if (S_ISDIR(status.st_mode)) return fd;
    close(fd);
    if (!S_ISLNK(status.st_mode)) {
        error = ENOTDIR;
        return -1;
    }
    BeneathLeaf leaf = followLink(walk, directory, name);
    if (leaf.error != 0) {
        error = leaf.error;
        return -1;
    }
    // The leaf is no link, so O_NOFOLLOW refuses only one swapped in since.
    const int target = openat(leaf.directory, leaf.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) error = errno;
    return target;
}

BeneathLeaf resolve(Walk& walk, int from, const std::vector<String>& components) {
    int current = dup(from);
    if (current < 0) return failed(errno);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const String& component = components[i];
        const bool last = i + 1 == components.size();
        if (component == "..") {
            // Only a link's target climbs; where it ends is judged by the
            // directory it reaches, not by counting.
            const int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            const int error = errno;
            close(current);
            if (parent < 0) return failed(error);
            current = parent;
            if (last) break;
            continue;
        }
        if (last) {
            struct stat status {};
            if (fstatat(current, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
                BeneathLeaf leaf = followLink(walk, current, component);
                close(current);
                return leaf;
            }
            BeneathLeaf leaf;
            leaf.directory = current;
            leaf.name = component;
            return leaf;
        }
        int error = 0;
        const int next = openDirectory(walk, current, component, error);
        close(current);
        if (next < 0) return failed(error);
        current = next;
    }
    BeneathLeaf leaf;
    leaf.directory = current;
    leaf.name = ".";
    return leaf;
}

}  // namespace

BeneathLeaf::BeneathLeaf(BeneathLeaf&& other) noexcept
    : directory(std::exchange(other.directory, -1)), name(std::move(other.name)), error(other.error) {}

BeneathLeaf& BeneathLeaf::operator=(BeneathLeaf&& other) noexcept {
    if (this != &other) {
        if (directory >= 0) close(directory);
        directory = std::exchange(other.directory, -1);
        name = std::move(other.name);
        error = other.error;
    }
    return *this;
}

BeneathLeaf::~BeneathLeaf() {
    if (directory >= 0) close(directory);
}

BeneathLeaf ResolveBeneath(int root, const String& relative) {
    if (relative.find('\0') != String::npos) return failed(EINVAL);
    if (!relative.empty() && relative.front() == '/') return failed(EXDEV);
    const std::vector<String> components = componentsOf(relative);
    for (const String& component : components)
        if (component == "..") return failed(EXDEV);
    Walk walk;
    if (fstat(root, &walk.root) != 0) return failed(errno);
    return resolve(walk, root, components);
}

int OpenBeneath(int root, const String& relative, int flags, mode_t mode) {
    if (relative.empty()) return -ENOENT;
    const BeneathLeaf leaf = ResolveBeneath(root, relative);
    if (leaf.error != 0) return -leaf.error;
    const int fd = openat(leaf.directory, leaf.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    if ((flags & O_PATH) != 0) {
        // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it: one
        // swapped in after the walk.
        struct stat status {};
        if (fstat(fd, &status) == 0 && S_ISLNK(status.st_mode)) {
            close(fd);
            return -ELOOP;
        }
    }
    return fd;
}

bool LeadsOutside(int error) {
    return error == EXDEV;
}
