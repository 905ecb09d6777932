#include "toolkit/rtl/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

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

String describe(const char* action, const String& fileName, const String& reason) {
    return String(action) + " \"" + fileName + "\": " + reason;
}

String reasonOf(int error) {
    return errnoCode(error).message();
}

template <class E>
[[noreturn]] void raise(const char* action, const String& fileName, int error) {
    throw E(describe(action, fileName, reasonOf(error)), errnoCode(error));
}

template <class E>
[[noreturn]] void raise(const char* action, const String& fileName, const String& reason,
                        std::errc code) {
    throw E(describe(action, fileName, reason), std::make_error_code(code));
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

}  // namespace

struct TFileStream::Impl {
    int fd = -1;
    bool writing = false;
    bool committed = false;
    String target;         // native path the staged data is renamed to
    String temp;           // native path of the staged data; empty once published
    std::int64_t position = 0;
    std::int64_t size = 0;       // writing: end of the data written so far
    std::int64_t allocated = 0;  // writing: file length that Preallocate set

    ~Impl() {
        if (fd < 0) return;
        if (!temp.empty()) unlink(temp.c_str());  // abandoned upload: nothing published
        close(fd);
    }

    void openForReading(const String& fileName) {
        static constexpr const char* action = "Cannot open file";
        const String native = nativePathOf<EFOpenError>(action, fileName);
        // O_NONBLOCK so that a FIFO in the share cannot hang the opening
        // thread; anything but a regular file is refused below anyway.
        fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) raise<EFOpenError>(action, fileName, errno);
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

    void openForReplacing(const String& fileName) {
        static constexpr const char* action = "Cannot create file";
        writing = true;
        target = nativePathOf<EFCreateError>(action, fileName);
        const auto slash = target.rfind('/');
        const String directory = slash == String::npos ? String() : target.substr(0, slash + 1);
        const String base = slash == String::npos ? target : target.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") raise<EFCreateError>(action, fileName, EISDIR);

        // Refuse up front what the rename could not, or should not, replace,
        // so the client hears "no" at its request rather than after the data.
        bool replacing = false;
        struct stat status {};
        if (stat(target.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) raise<EFCreateError>(action, fileName, EISDIR);
            // A read-only file stays read-only, although its directory would
            // let the rename through: the same answer as truncating it would get.
            if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
                raise<EFCreateError>(action, fileName, errno);
            replacing = true;
        } else if (errno != ENOENT) {
            raise<EFCreateError>(action, fileName, errno);
        }

        // The staged file lives beside the target, so the rename stays within
        // one file system and is atomic. Hidden, and the base name is cut so a
        // target name near the 255-byte limit still leaves room for the suffix.
        for (int attempt = 0; fd < 0; ++attempt) {
            temp = directory + "." + base.substr(0, 200) + "." + uniqueSuffix() + ".part";
            fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) break;
            const int error = errno;
            temp.clear();
            if (error != EEXIST || attempt == 16) raise<EFCreateError>(action, fileName, error);
        }
        // A replaced file keeps its permission bits, as it would if it had been
        // truncated in place; set-id bits are not carried over to new content.
        // Best effort: a file system without modes (vfat) keeps the defaults.
        if (replacing) (void)fchmod(fd, status.st_mode & 0777);
        // A reader that finds the staged file (another server on this share)
        // must not serve half an upload: the write lock makes it refuse.
        (void)lockWholeFile(fd, F_WRLCK);
    }
};

TFileStream::TFileStream(const String& fileName, std::uint16_t mode)
    : fileName_(fileName), impl_(std::make_unique<Impl>()) {
    if (mode == (fmOpenRead | fmShareDenyWrite)) {
        impl_->openForReading(fileName_);
    } else if (mode == fmCreate) {
        impl_->openForReplacing(fileName_);
    } else {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(mode));
        raise<EFOpenError>("Cannot open file", fileName_, String("unsupported mode ") + text,
                           std::errc::invalid_argument);
    }
}

TFileStream::~TFileStream() = default;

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
        throw EStreamError(describe("Cannot seek in file", fileName_, "negative position"),
                           std::make_error_code(std::errc::invalid_argument));
    }
    impl_->position = position;
}

void TFileStream::Commit() {
    static constexpr const char* action = "Cannot replace file";
    if (!impl_->writing || impl_->committed) return;
    // Preallocation set the file's length to the announced size; a client that
    // sent less leaves that tail, which is not part of the upload.
    if (impl_->allocated > impl_->size && ftruncate(impl_->fd, impl_->size) != 0)
        raise<EWriteError>(action, fileName_, errno);
    // No fsync: rename alone already gives readers the old content or the new,
    // never a mix, which is what concurrent downloads need; flushing to the
    // disk on every upload would cost a disk round trip per file, and a crash
    // just after an upload is covered by ext4's flush-on-rename-over-existing
    // (auto_da_alloc) in the common case, no worse than writing in place.
    // The lock goes first: a reader opening the new name must not find it held.
    (void)lockWholeFile(impl_->fd, F_UNLCK);
    if (rename(impl_->temp.c_str(), impl_->target.c_str()) != 0) {
        const int error = errno;
        (void)lockWholeFile(impl_->fd, F_WRLCK);
        raise<EWriteError>(action, fileName_, error);
    }
    impl_->temp.clear();
    impl_->committed = true;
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
