#pragma once
// The abstract byte stream that the TFTP engine reads downloads from and
// writes uploads to. The engine never opens a path itself: the program's access
// handlers hand it a stream.
#include <cstdint>

/// A seekable byte stream. One stream serves one transfer, used by one thread
/// at a time (the engine thread that runs the transfer, or the handler that
/// created or releases it). Failures raise EStreamError (SysUtils.h).
class TStream {
public:
    virtual ~TStream() = default;

    /// Reads up to count bytes at the current position; returns how many were
    /// read, 0 at the end. Raises EReadError on failure.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;

    /// Writes count bytes at the current position; returns count. Raises
    /// EWriteError on failure (code() tells a full disk, ENOSPC, apart).
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;

    /// Size in bytes; -1 when unknown.
    virtual std::int64_t Size() = 0;

    /// Current position in bytes.
    virtual std::int64_t Position() = 0;

    /// Moves the position to an absolute offset.
    virtual void Seek(std::int64_t position) = 0;

    /// Called by the engine on a written stream once the upload has completed,
    /// before the client gets its last acknowledgement. A stream that stages its
    /// data (an atomic file replace) publishes it here; one that is released
    /// without Commit discards what was written. Raises EStreamError when the
    /// data cannot be published, and the engine then fails the transfer.
    virtual void Commit() {}

    /// Called by the engine on a written stream when the client announced the
    /// upload's size (tsize), before any data. A stream backed by storage
    /// reserves the space here and raises EWriteError with ENOSPC when it cannot
    /// hold that much, so the request is refused with "disk full" up front.
    virtual void Preallocate(std::int64_t size) { (void)size; }

    /// Bytes the storage behind a written stream can still take, as the
    /// system grants them to this user; -1 when unknown (the default). The
    /// engine refuses an upload whose announced size would not leave a
    /// margin free, before it writes or reserves anything.
    virtual std::int64_t SpaceAvailable() { return -1; }

    /// The POSIX descriptor of the plain regular file a read stream reads,
    /// for a caller that maps the file and lets the kernel send from the
    /// mapping; -1 (the default) for any other stream, which is then read
    /// through Read. The descriptor stays the stream's.
    virtual int MappableDescriptor() { return -1; }
};
