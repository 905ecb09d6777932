#pragma once
// A download's file mapped read-only for the kernel to send from: the DATA
// payloads go from the page cache into the datagrams in one copy, with no
// read into a buffer of ours first. Only the kernel's sendmsg may read the
// mapped bytes: a page beyond the end of a file that shrank under the
// mapping would kill the process with SIGBUS if user space touched it,
// while the kernel's copy fails the send with EFAULT and sends nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tftp/Transfer.h"

class TStream;

namespace tftp {

/// One mapping of a file, unmapped when the last holder lets it go. Any thread.
class MappedRegion {
public:
    MappedRegion(const std::uint8_t* base, std::uint64_t length) : base_(base), length_(length) {}
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    const std::uint8_t* base() const { return base_; }
    std::uint64_t length() const { return length_; }

private:
    const std::uint8_t* base_;
    std::uint64_t length_;
};

/// The mappings of the files served last, kept for the next download of the
/// same file: a fresh mapping has the kernel fill and then tear down a
/// page-table entry for every 4 KiB it sends from, which cost more than the
/// copy the mapping saves (a fifth of a 64 MiB download's time), while a
/// kept one is sent from at once. A file is the same while its device,
/// inode, size and modification time are; any change maps it anew (the
/// old mapping stays with the transfers that hold it). Bounded in files and
/// in bytes mapped, and a mapping no download used for kIdle goes at the
/// next map: a kept mapping holds its file's storage even once the file is
/// deleted, and an idle server keeps that until its next download.
/// Any thread (one lock).
class MappingCache {
public:
    /// At most files mappings of at most bytes in all are kept.
    explicit MappingCache(std::size_t files = 16, std::uint64_t bytes = 4ull << 30) : files_(files), bytes_(bytes) {}
    /// The region mapping fd's file from the page offset `start`, `length`
    /// bytes, kept or made; null when mmap fails.
    std::shared_ptr<const MappedRegion> map(int fd, std::uint64_t start, std::uint64_t length);

    static constexpr std::chrono::seconds kIdle{30};

private:
    struct Kept {
        std::uint64_t device, inode, size, start;
        std::int64_t modifiedNs;
        std::shared_ptr<const MappedRegion> region;
        std::chrono::steady_clock::time_point used;
    };
    const std::size_t files_;
    const std::uint64_t bytes_;
    std::mutex mutex_;
    std::vector<Kept> kept_;  ///< most recently used last
};

/// A download's hold on one mapping (none when the file could not be
/// mapped); move-only. Made on the event thread, then owned by the
/// transfer's session on its worker thread.
class FileMapping {
public:
    /// No mapping: the transfer reads its stream.
    FileMapping() = default;
    /// Maps the file of an octet download from the stream's position to the
    /// end it has now (fstat: the size tsize announced), on Linux, when the
    /// stream is a plain regular file (TStream::MappableDescriptor), through
    /// cache when given. Anything else (netascii, another stream, an empty
    /// file, a file system that cannot map, Windows) gives no mapping, and
    /// the copy path serves it.
    static FileMapping Of(TStream& stream, Mode mode, MappingCache* cache = nullptr);
    /// The smallest block sent from a mapping; smaller ones are read into
    /// the ring, as ever. Below it the mapping showed no gain over the copy
    /// (512 and 1468, windowed and lock-step, and 4096 × 64 level within the
    /// rounds' spread: a small block's copy costs little next to its system
    /// calls); at 8192 × 64 1.04x, at 65464 × 64 1.02-1.25x
    /// (bench/results/adaptive-window.md).
    static constexpr std::uint16_t kSmallestBlock = 8192;

    /// The bytes to serve, for the kernel only (see above); empty when unmapped.
    MappedBytes bytes() const { return {region_ ? region_->base() + skip_ : nullptr, served_}; }
    explicit operator bool() const { return region_ != nullptr; }
    /// Lets the mapping go (the transfer ended); bytes() is empty from here on.
    void reset() {
        region_.reset();
        skip_ = served_ = 0;
    }

private:
    std::shared_ptr<const MappedRegion> region_;
    std::uint64_t skip_ = 0;    ///< the stream's position within the first page
    std::uint64_t served_ = 0;  ///< bytes from there to the end
};

}  // namespace tftp
