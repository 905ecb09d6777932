#include "tftp/FileMapping.h"

#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "toolkit/rtl/Stream.h"

namespace tftp {

FileMapping FileMapping::Of(TStream& stream, Mode mode) {
    FileMapping m;
#if defined(__linux__)
    if (mode != Mode::Octet) return m;
    try {
        const int fd = stream.MappableDescriptor();
        if (fd < 0) return m;
        const std::int64_t size = stream.Size();
        const std::int64_t from = stream.Position();
        // An empty file (or one read to its end) has nothing to map: mmap of
        // no bytes fails, and the copy path sends its one empty block.
        if (size <= from || from < 0) return m;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return m;
        const std::uint64_t start = static_cast<std::uint64_t>(from) / static_cast<std::uint64_t>(page) * page;
        const std::uint64_t length = static_cast<std::uint64_t>(size) - start;
        void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
        // ENODEV (a file system without mmap), ENOMEM (no address space or
        // map count left), EACCES: the copy path serves the file instead.
        if (p == MAP_FAILED) return m;
        m.base_ = static_cast<const std::uint8_t*>(p);
        m.length_ = length;
        m.skip_ = static_cast<std::uint64_t>(from) - start;
        m.served_ = static_cast<std::uint64_t>(size - from);
    } catch (const std::exception&) {
        // The stream could not say its size or position: it is read as
        // ever, and a real failure shows there.
        return FileMapping();
    }
#else
    (void)stream;
    (void)mode;
#endif
    return m;
}

FileMapping::~FileMapping() { reset(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      skip_(std::exchange(other.skip_, 0)),
      served_(std::exchange(other.served_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        reset();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        skip_ = std::exchange(other.skip_, 0);
        served_ = std::exchange(other.served_, 0);
    }
    return *this;
}

void FileMapping::reset() {
#if defined(__linux__)
    if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), length_);
#endif
    base_ = nullptr;
    length_ = skip_ = served_ = 0;
}

}  // namespace tftp
