#pragma once
// TFileStream: a file opened by path with the library's numeric modes.
#include <cstdint>
#include <memory>

#include "toolkit/Stream.h"
#include "toolkit/SysUtils.h"

/// The numeric open modes the program uses.
enum : std::uint16_t {
    fmOpenRead = 0x0000,       ///< read-only access
    fmShareDenyWrite = 0x0020, ///< other openers may read but not write
    fmCreate = 0xFFFF,         ///< create for writing, replacing any file of that name
};

/// A file stream on a full (Windows-form) path. Supported modes:
///  - fmOpenRead | fmShareDenyWrite (0x0020): opens an existing file for reading
///    and denies writers while it is open (on Linux an OFD read lock, which holds
///    against our own streams and against programs that take POSIX advisory
///    locks); fails when a writer holds the file.
///  - fmCreate (0xFFFF): creates or replaces the file. The data is staged in a
///    temporary file beside the target and renamed over it by Commit(); a
///    stream released without Commit() removes the temporary file and leaves
///    any existing file untouched. A target that exists but cannot be replaced
///    (a directory, no write permission) is refused at construction.
/// Any other mode, or a file that cannot be opened, raises EFOpenError or
/// EFCreateError naming the path and the reason.
/// Construction, use and destruction may happen on any thread, one at a time.
class TFileStream : public TStream {
public:
    TFileStream(const String& fileName, std::uint16_t mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Size() override;
    std::int64_t Position() override;
    void Seek(std::int64_t position) override;
    void Commit() override;
    void Preallocate(std::int64_t size) override;

    /// The path the stream was opened on, as given.
    const String& FileName() const { return fileName_; }

private:
    struct Impl;
    String fileName_;
    std::unique_ptr<Impl> impl_;
};
