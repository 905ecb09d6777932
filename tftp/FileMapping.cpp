#include "tftp/FileMapping.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "toolkit/rtl/Stream.h"

namespace tftp {

MappedRegion::~MappedRegion() {
#if defined(__linux__)
    ::munmap(const_cast<std::uint8_t*>(base_), length_);
#endif
}

std::shared_ptr<const MappedRegion> MappingCache::map(int fd, std::uint64_t start, std::uint64_t length) {
#if defined(__linux__)
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    const Kept key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), start,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, nullptr,
                   std::chrono::steady_clock::now()};
    const auto same = [&](const Kept& k) {
        return k.device == key.device && k.inode == key.inode && k.size == key.size && k.start == key.start &&
               k.modifiedNs == key.modifiedNs && k.region->length() == length;
    };
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return key.used - k.used > kIdle; });
    const auto found = std::find_if(kept_.begin(), kept_.end(), same);
    if (found != kept_.end()) {
        auto region = found->region;
        found->used = key.used;
        std::rotate(found, found + 1, kept_.end());  // most recently used last
        return region;
    }
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    auto region = std::make_shared<const MappedRegion>(static_cast<const std::uint8_t*>(p), length);
    // A changed file's old mapping is no use to a later download.
    std::erase_if(kept_, [&](const Kept& k) { return k.device == key.device && k.inode == key.inode; });
    if (length <= bytes_) {
        Kept k = key;
        k.region = region;
        kept_.push_back(std::move(k));
    }
    std::uint64_t total = 0;
    for (const auto& k : kept_) total += k.region->length();
    while (!kept_.empty() && (kept_.size() > files_ || total > bytes_)) {
        total -= kept_.front().region->length();
        kept_.erase(kept_.begin());
    }
    return region;
#else
    (void)fd;
    (void)start;
    (void)length;
    return nullptr;
#endif
}

FileMapping FileMapping::Of(TStream& stream, Mode mode, MappingCache* cache) {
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
        if (from < 0 || size <= from) return m;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return m;
        const auto pageSize = static_cast<std::uint64_t>(page);
        const std::uint64_t start = static_cast<std::uint64_t>(from) / pageSize * pageSize;
        const std::uint64_t length = static_cast<std::uint64_t>(size) - start;
        // ENODEV (a file system without mmap), ENOMEM (no address space or
        // map count left), EACCES: the copy path serves the file instead.
        if (cache != nullptr) {
            m.region_ = cache->map(fd, start, length);
        } else {
            void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
            if (p != MAP_FAILED) m.region_ = std::make_shared<const MappedRegion>(static_cast<const std::uint8_t*>(p), length);
        }
        if (!m.region_) return m;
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
    (void)cache;
#endif
    return m;
}

}  // namespace tftp
