#include "toolkit/rtl/FileStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <random>
#include <utility>

#include "toolkit/rtl/Beneath_posix.h"
#include "toolkit/rtl/WinPath.h"

// Locks: open file description (OFD) locks belong to the open file, not to the
// process, so they conflict between two streams of this program as well as
// with other programs' fcntl/lockf locks. Systems without them fall back to
// classic POSIX record locks, which only hold against other processes.
#ifdef F_OFD_SETLK
#define TOOLKIT_SETLK F_OFD_SETLK
#else
#define TOOLKIT_SETLK F_SETLK
#endif

namespace {

std::error_code errnoCode(int error) {
    return {error, std::generic_category()};
}

// What failed: the action and the quoted file ("Cannot open file "a.bin"").
String subject(const char* action, const String& fileName) {
    return String(action) + " \"" + fileName + "\"";
}

String reasonOf(int error) {
    return errnoCode(error).message();
}

template <class E>
[[noreturn]] void raise(const char* action, const String& fileName, int error) {
    throw E(subject(action, fileName), reasonOf(error), errnoCode(error));
}

template <class E>
[[noreturn]] void raise(const char* action, const String& fileName, const String& reason,
                        std::errc code) {
    throw E(subject(action, fileName), reason, std::make_error_code(code));
}

// The native path of fileName, or an error E naming the missing drive.
template <class E>
String nativePathOf(const char* action, const String& fileName) {
    if (fileName.find('\0') != String::npos)
        raise<E>(action, fileName, "The name contains a NUL character", std::errc::invalid_argument);
    auto native = NativePath(fileName);
    if (!native) {
        raise<E>(action, fileName,
                 reasonOf(ENOENT) + " (there is no drive " + fileName.substr(0, 2) + ")",
                 std::errc::no_such_file_or_directory);
    }
    return std::move(*native);
}

// Whole-file lock of type F_RDLCK, F_WRLCK or F_UNLCK; returns 0 or errno.
int lockWholeFile(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    return fcntl(fd, TOOLKIT_SETLK, &lock) == 0 ? 0 : errno;
}

bool lockingUnsupported(int error) {
    // Some file systems (certain FUSE and network mounts) have no record
    // locks; the file is still served, without the deny-write guarantee.
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

String uniqueSuffix() {
    thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                           std::random_device{}() ^
                                           static_cast<std::uint64_t>(getpid())};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

// The mark this program writes on its own temporary files, so that a later
// start removes only files it provably made, never a client's or the
// operator's file that merely has the name's shape. A file system without
// extended attributes takes no mark: its leftovers stay.
constexpr const char* kStagingMark = "user.tftpserver.part";

// The directory a stream opens beneath and the name relative to it: the
// share and the requested name, or a full path's directory and last component.
struct Place {
    String root;      // native directory path; "." for a bare name
    String relative;  // slash-separated, beneath root
};

// A temporary file of this program: "." + base + "." + 16 hex digits + ".part".
String stagingName(const String& base) {
    // The base is cut so that a target name near the 255-byte limit still
    // leaves room for the 24 bytes of prefix and suffix.
    return "." + base.substr(0, 200) + "." + uniqueSuffix() + ".part";
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

struct TFileStream::Impl {
    int fd = -1;
    bool writing = false;
    bool committed = false;
    bool inPlace = false;  // writing over the target itself: no temporary file
    Descriptor directory;  // writing: the target's directory, for the rename
    String base;           // writing: the target's name in that directory
    bool replacing = false;         // writing: a file of that name exists
    struct stat replaced {};        // writing: that file, as it was at the request
    String temp;           // the staged data's name there; empty once published
    std::int64_t position = 0;
    std::int64_t size = 0;       // writing: end of the data written so far
    std::int64_t allocated = 0;  // writing: file length that Preallocate set

    ~Impl() {
        if (fd < 0) return;
        if (!temp.empty()) unlinkat(directory.get(), temp.c_str(), 0);  // abandoned upload: nothing published
        close(fd);
    }

    // The share (or a path's directory), opened once: every name below is
    // resolved from this descriptor, never again from the path's text.
    template <class E>
    static Descriptor openRoot(const char* action, const String& fileName, const String& root) {
        const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) raise<E>(action, fileName, errno);
        return Descriptor(fd);
    }

    // OpenBeneath, with its refusals put into words.
    template <class E>
    static int openBeneath(const char* action, const String& fileName, int root, const String& relative, int flags,
                           mode_t mode = 0) {
        const int fd = OpenBeneath(root, relative, flags, mode);
        if (fd >= 0) return fd;
        raiseResolved<E>(action, fileName, -fd);
    }

    // OpenBeneath's and ResolveBeneath's errors in words: a way out of the
    // share has a code of its own, so a caller can tell it from "no permission".
    template <class E>
    [[noreturn]] static void raiseResolved(const char* action, const String& fileName, int error) {
        if (LeadsOutside(error))
            raise<E>(action, fileName,
                     "The name leads outside the shared directory (a link whose owner is neither root nor the "
                     "owner of what it points at, or a parent-directory component)",
                     std::errc::cross_device_link);
        if (error == ELOOP)
            raise<E>(action, fileName, "Too many levels of symbolic links", std::errc::too_many_symbolic_link_levels);
        raise<E>(action, fileName, error);
    }

    void openForReading(const String& fileName, const Place& place) {
        static constexpr const char* action = "Cannot open file";
        const Descriptor root = openRoot<EFOpenError>(action, fileName, place.root);
        // O_NONBLOCK so that a FIFO in the share cannot hang the opening
        // thread; anything but a regular file is refused below anyway.
        fd = openBeneath<EFOpenError>(action, fileName, root.get(), place.relative,
                                      O_RDONLY | O_NOCTTY | O_NONBLOCK);
        struct stat status {};
        if (fstat(fd, &status) != 0) raise<EFOpenError>(action, fileName, errno);
        if (S_ISDIR(status.st_mode)) raise<EFOpenError>(action, fileName, EISDIR);
        if (!S_ISREG(status.st_mode))
            raise<EFOpenError>(action, fileName, "Not a regular file", std::errc::invalid_argument);
        const int error = lockWholeFile(fd, F_RDLCK);
        if (error == EAGAIN || error == EACCES) {
            raise<EFOpenError>(action, fileName, "The file is locked for writing by another program",
                               std::errc::device_or_resource_busy);
        }
        if (error != 0 && !lockingUnsupported(error)) raise<EFOpenError>(action, fileName, error);
    }

    void openForReplacing(const String& fileName, const Place& place) {
        static constexpr const char* action = "Cannot create file";
        writing = true;

        // The target's directory is opened once, beneath the share; the
        // temporary file, the checks and the rename all go through this one
        // descriptor, so a directory swapped for a link meanwhile changes
        // nothing. A link as the name itself is resolved under the share's
        // link policy, and the upload replaces the file it points at, beside
        // that file: the operator's "current.img -> images/v2.img" stays a
        // link and v2.img gets the new content, atomically as any other.
        const Descriptor root = openRoot<EFCreateError>(action, fileName, place.root);
        BeneathLeaf leaf = ResolveBeneath(root.get(), place.relative);
        if (leaf.error != 0) raiseResolved<EFCreateError>(action, fileName, leaf.error);
        if (leaf.name == "." || leaf.name == "..") raise<EFCreateError>(action, fileName, EISDIR);
        directory = Descriptor(std::exchange(leaf.directory, -1));
        base = leaf.name;

        // Refuse up front what the rename could not, or should not, replace,
        // so the client hears "no" at its request rather than after the data.
        struct stat& status = replaced;
        if (fstatat(directory.get(), base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(status.st_mode)) raise<EFCreateError>(action, fileName, EISDIR);
            // Downloads serve only regular files; uploads replace only them
            // (a link here was swapped in after the walk).
            if (!S_ISREG(status.st_mode))
                raise<EFCreateError>(action, fileName, "Not a regular file", std::errc::invalid_argument);
            // A read-only file stays read-only, although its directory would
            // let the rename through: the same answer as truncating it would get.
            if (faccessat(directory.get(), base.c_str(), W_OK, AT_EACCESS) != 0)
                raise<EFCreateError>(action, fileName, errno);
            replacing = true;
        } else if (errno != ENOENT) {
            raise<EFCreateError>(action, fileName, errno);
        }

        // The staged file lives beside the target, so the rename stays within
        // one file system and is atomic. Hidden, and named so that a later
        // start can tell it from the operator's files (see RemoveStaleStagingFiles).
        for (int attempt = 0; fd < 0; ++attempt) {
            temp = stagingName(base);
            fd = openat(directory.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                        0666);
            if (fd >= 0) break;
            const int error = errno;
            temp.clear();
            if (error == EEXIST && attempt < 16) continue;
            // A directory this program cannot write may still hold a file it
            // can: that file is written in place and emptied at once, as
            // opening for writing does, so a failed upload leaves a short
            // file, never new data followed by old.
            if ((error == EACCES || error == EPERM) && replacing) {
                fd = openat(directory.get(), base.c_str(), O_RDWR | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) raise<EFCreateError>(action, fileName, errno);
                inPlace = true;
                break;
            }
            raise<EFCreateError>(action, fileName, error);
        }
        // Marked as this program's, for the start-up cleanup. Best effort: a
        // file system without user attributes leaves the file unmarked, and
        // then the cleanup leaves it too.
        if (!inPlace) (void)fsetxattr(fd, kStagingMark, "1", 1, 0);
        // A reader that finds the staged file (another server on this share)
        // must not serve half an upload, and a starting server must not take
        // it for a leftover: the write lock says it is in use.
        const int error = lockWholeFile(fd, F_WRLCK);
        if (inPlace && (error == EAGAIN || error == EACCES))
            raise<EFCreateError>(action, fileName, "The file is locked by another program",
                                 std::errc::device_or_resource_busy);
    }
};

namespace {

// Where a full path's last component lives: its directory and its name.
// A path ending in a separator names a directory: "." beneath it.
Place placeOf(const String& native) {
    const auto slash = native.rfind('/');
    if (slash == String::npos) return {".", native};
    const String last = native.substr(slash + 1);
    return {slash == 0 ? String("/") : native.substr(0, slash), last.empty() ? String(".") : last};
}

// The share and a name beneath it. The name rules are the share's (see
// Share); what reaches here is resolved beneath it, where no ".." and no
// absolute name passes.
template <class E>
Place sharePlace(const char* action, const String& share, const String& relativeName) {
    String relative = relativeName;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return {nativePathOf<E>(action, share), relative};
}

}  // namespace

TFileStream::TFileStream(const String& fileName, std::uint16_t mode)
    : fileName_(fileName), impl_(std::make_unique<Impl>()) {
    if (mode == (fmOpenRead | fmShareDenyWrite)) {
        impl_->openForReading(fileName_, placeOf(nativePathOf<EFOpenError>("Cannot open file", fileName_)));
    } else if (mode == fmCreate) {
        impl_->openForReplacing(fileName_, placeOf(nativePathOf<EFCreateError>("Cannot create file", fileName_)));
    } else {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(mode));
        raise<EFOpenError>("Cannot open file", fileName_, String("unsupported mode ") + text,
                           std::errc::invalid_argument);
    }
}

TFileStream::TFileStream(const String& share, const String& relativeName, std::uint16_t mode)
    : fileName_(JoinPath(share, relativeName)), impl_(std::make_unique<Impl>()) {
    if (mode == (fmOpenRead | fmShareDenyWrite)) {
        impl_->openForReading(fileName_, sharePlace<EFOpenError>("Cannot open file", share, relativeName));
    } else if (mode == fmCreate) {
        impl_->openForReplacing(fileName_,
                                sharePlace<EFCreateError>("Cannot create file", share, relativeName));
    } else {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(mode));
        raise<EFOpenError>("Cannot open file", fileName_, String("unsupported mode ") + text,
                           std::errc::invalid_argument);
    }
}

TFileStream::~TFileStream() = default;

bool TFileStream::ReplacesInPlace() const {
    return impl_->inPlace;
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    if (count < 0) raise<EReadError>("Cannot read file", fileName_, EINVAL);
    // Staged data ends where the writes end, not where preallocation put the
    // file's length.
    if (impl_->writing) count = std::max<std::int64_t>(0, std::min(count, impl_->size - impl_->position));
    auto* out = static_cast<char*>(buffer);
    std::int64_t done = 0;
    // Positional reads keep the offset here, one system call a block.
    while (done < count) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t got = pread(impl_->fd, out + done, chunk, impl_->position);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise<EReadError>("Cannot read file", fileName_, errno);
        }
        if (got == 0) break;
        done += got;
        impl_->position += got;
    }
    return done;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    static constexpr const char* action = "Cannot write to file";
    if (!impl_->writing)
        raise<EWriteError>(action, fileName_, "The file is open for reading only", std::errc::bad_file_descriptor);
    if (impl_->committed)
        raise<EWriteError>(action, fileName_, "The upload has already been committed", std::errc::operation_not_permitted);
    if (count < 0) raise<EWriteError>(action, fileName_, EINVAL);
    const auto* in = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t put = pwrite(impl_->fd, in + done, chunk, impl_->position);
        if (put < 0) {
            if (errno == EINTR) continue;
            raise<EWriteError>(action, fileName_, errno);  // ENOSPC stays ENOSPC
        }
        if (put == 0) raise<EWriteError>(action, fileName_, EIO);
        done += put;
        impl_->position += put;
        impl_->size = std::max(impl_->size, impl_->position);
    }
    return done;
}

std::int64_t TFileStream::Size() {
    if (impl_->writing) return impl_->size;
    struct stat status {};
    if (fstat(impl_->fd, &status) != 0) raise<EReadError>("Cannot read file", fileName_, errno);
    return status.st_size;
}

std::int64_t TFileStream::Position() {
    return impl_->position;
}

void TFileStream::Seek(std::int64_t position) {
    if (position < 0) {
        throw EStreamError(subject("Cannot seek in file", fileName_), "negative position",
                           std::make_error_code(std::errc::invalid_argument));
    }
    impl_->position = position;
}

void TFileStream::Commit() {
    static constexpr const char* action = "Cannot replace file";
    if (!impl_->writing || impl_->committed) return;
    // Preallocation set the file's length to the announced size; a client that
    // sent less leaves that tail, which is not part of the upload. Written in
    // place, the old content may reach beyond the new as well.
    if ((impl_->inPlace || impl_->allocated > impl_->size) && ftruncate(impl_->fd, impl_->size) != 0)
        raise<EWriteError>(action, fileName_, errno);
    // No fsync: rename alone already gives readers the old content or the new,
    // never a mix, which is what concurrent downloads need; flushing to the
    // disk on every upload would cost a disk round trip per file, and a crash
    // just after an upload is covered by ext4's flush-on-rename-over-existing
    // (auto_da_alloc) in the common case, no worse than writing in place.
    if (impl_->inPlace) {
        impl_->committed = true;
        return;
    }
    // A replaced file keeps its owner, group and permission bits where this
    // process may give them (root may; a user only its own groups), as it
    // would if it had been truncated in place; set-id bits are not carried
    // over to new content. Given only now, so that a leftover staged file
    // stays this process's own, which the start-up cleanup asks of it. Best
    // effort: a file system without owners or modes (vfat) keeps its defaults.
    if (impl_->replacing) {
        (void)fchown(impl_->fd, impl_->replaced.st_uid, impl_->replaced.st_gid);
        (void)fchmod(impl_->fd, impl_->replaced.st_mode & 0777);
    }
    // The published file is no leftover: its mark goes before the rename.
    (void)fremovexattr(impl_->fd, kStagingMark);
    // The lock goes first: a reader opening the new name must not find it held.
    (void)lockWholeFile(impl_->fd, F_UNLCK);
    if (renameat(impl_->directory.get(), impl_->temp.c_str(), impl_->directory.get(), impl_->base.c_str()) != 0) {
        const int error = errno;
        (void)lockWholeFile(impl_->fd, F_WRLCK);
        (void)fsetxattr(impl_->fd, kStagingMark, "1", 1, 0);
        raise<EWriteError>(action, fileName_, error);
    }
    impl_->temp.clear();
    impl_->committed = true;
}

std::int64_t TFileStream::SpaceAvailable() {
    struct statvfs fs {};
    if (!impl_->writing || impl_->fd < 0 || fstatvfs(impl_->fd, &fs) != 0) return -1;
    const auto bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

int TFileStream::MappableDescriptor() {
    struct stat status {};
    if (impl_->writing || impl_->fd < 0 || fstat(impl_->fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return impl_->fd;
}

void TFileStream::Preallocate(std::int64_t size) {
    if (!impl_->writing || impl_->committed || size <= std::max(impl_->size, impl_->allocated)) return;
#ifdef __linux__
    // The system call itself: glibc's posix_fallocate falls back to writing a
    // byte into every block on file systems without support, which is slow
    // and reserves nothing that the upload would not write anyway.
    const int error = fallocate(impl_->fd, 0, 0, size) == 0 ? 0 : errno;
#else
    const int error = posix_fallocate(impl_->fd, 0, size);
#endif
    if (error == 0) {
        impl_->allocated = size;
        return;
    }
    // Only "it will not fit" is an answer; a file system that cannot reserve
    // space (EOPNOTSUPP and the like) just gets the data as it comes.
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
        raise<EWriteError>("Cannot write to file", fileName_, error);
}

namespace {

// A staged file of this process's user that carries this program's mark and
// that no stream holds: its write lock is free. A file made a moment ago may
// not have its lock yet (the stream creates, then locks), so only files older
// than that moment count.
bool abandoned(int directory, const char* name) {
    const int fd = openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    char mark[2] = {};
    bool free = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                fgetxattr(fd, kStagingMark, mark, sizeof mark) == 1 && mark[0] == '1' &&
                status.st_mtime + 5 < std::time(nullptr) && lockWholeFile(fd, F_WRLCK) == 0;
    close(fd);  // an OFD lock goes with its descriptor
    return free;
}

void removeStaleIn(int directory, int depth, StaleStagingFiles& removed, std::size_t& seen,
                   const std::atomic<bool>* stop) {
    DIR* listing = fdopendir(directory);
    if (listing == nullptr) {
        close(directory);
        return;
    }
    // Bounded: the share is the operator's, but clients fill it; a start
    // must not walk without end.
    while (const dirent* entry = readdir(listing)) {
        if (++seen > 1000000 || (stop != nullptr && stop->load(std::memory_order_relaxed))) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // The type from the listing spares a stat for every file whose name
        // is not ours; a directory is opened with O_NOFOLLOW, so one swapped
        // for a link since the listing is not entered.
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            const int sub = depth < 32 ? openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (sub >= 0) {
                removeStaleIn(sub, depth + 1, removed, seen, stop);
                continue;
            }
        }
        if (!IsStagingName(name)) continue;
        struct stat status {};
        if (fstatat(dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        if (abandoned(dirfd(listing), name) && unlinkat(dirfd(listing), name, 0) == 0) {
            ++removed.files;
            removed.bytes += status.st_size;
        }
    }
    closedir(listing);
}

}  // namespace

bool IsStagingName(const String& name) {
    // ".<base>.<16 hex digits>.part", as stagingName makes them.
    const std::size_t length = name.size();
    constexpr std::size_t tail = 1 + 16 + 5;  // ".<hex>.part"
    if (length < 1 + 1 + tail || name[0] != '.') return false;
    if (name.compare(length - 5, 5, ".part") != 0 || name[length - tail] != '.') return false;
    for (std::size_t i = length - tail + 1; i < length - 5; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

StaleStagingFiles RemoveStaleStagingFiles(const String& directory, const std::atomic<bool>* stop) {
    StaleStagingFiles removed;
    const std::optional<String> native = NativePath(directory);
    if (!native) return removed;
    std::size_t seen = 0;
    const int fd = open(native->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) removeStaleIn(fd, 0, removed, seen, stop);
    return removed;
}
