#pragma once
// A download's file mapped read-only for the kernel to send from: the DATA
// payloads go from the page cache into the datagrams in one copy, with no
// read into a buffer of ours first. Only the kernel's sendmsg may read the
// mapped bytes: a page beyond the end of a file that shrank under the
// mapping would kill the process with SIGBUS if user space touched it,
// while the kernel's copy fails the send with EFAULT and sends nothing.
#include <cstdint>

#include "tftp/Transfer.h"

class TStream;

namespace tftp {

/// Owns one mapping (none when the file could not be mapped); move-only.
/// Made on the event thread, then owned by the transfer's session on its
/// worker thread.
class FileMapping {
public:
    /// No mapping: the transfer reads its stream.
    FileMapping() = default;
    /// Maps the file of an octet download from the stream's position to the
    /// end it has now (fstat: the size tsize announced), on Linux, when the
    /// stream is a plain regular file (TStream::MappableDescriptor). Anything
    /// else (netascii, another stream, an empty file, a file system that
    /// cannot map, Windows) gives no mapping, and the copy path serves it.
    static FileMapping Of(TStream& stream, Mode mode);
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    /// The bytes to serve, for the kernel only (see above); empty when unmapped.
    MappedBytes bytes() const { return {base_ == nullptr ? nullptr : base_ + skip_, served_}; }
    explicit operator bool() const { return base_ != nullptr; }
    /// Unmaps now (the transfer ended); bytes() is empty from here on.
    void reset();

private:
    const std::uint8_t* base_ = nullptr;  ///< the mapping, from a page boundary
    std::uint64_t length_ = 0;            ///< its length
    std::uint64_t skip_ = 0;              ///< the stream's position within the first page
    std::uint64_t served_ = 0;            ///< bytes from there to the end
};

}  // namespace tftp
