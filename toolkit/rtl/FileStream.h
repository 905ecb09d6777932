#pragma once
// TFileStream: a file opened by path with the library's numeric modes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"
#include "toolkit/rtl/WinPath.h"

/// The numeric open modes the program uses.
enum : std::uint16_t {
    fmOpenRead = 0x0000,       ///< read-only access
    fmShareDenyWrite = 0x0020, ///< other openers may read but not write
    fmCreate = 0xFFFF,         ///< create for writing, replacing any file of that name
};

/// A file stream on a full (Windows-form) path, or on a name beneath a
/// directory (the share). Supported modes:
///  - fmOpenRead | fmShareDenyWrite (0x0020): opens an existing file for reading
///    and denies writers while it is open (on Linux an OFD read lock, which holds
///    against our own streams and against programs that take POSIX advisory
///    locks); fails when a writer holds the file.
///  - fmCreate (0xFFFF): creates or replaces the file. The data is staged in a
///    temporary file beside the target, marked as this program's, and renamed
///    over it by Commit(), which first gives it the replaced file's owner,
///    group and permission bits where the process may (POSIX); a stream
///    released without Commit() removes the temporary file and leaves any
///    existing file untouched. A target that exists but cannot be replaced
///    (a directory, anything but a regular file, no write permission) is
///    refused at construction. On Linux, when the temporary file cannot be
///    made (a directory the program may not write) but the target exists and
///    is writable, the target itself is emptied and written: ReplacesInPlace()
///    says so, and a failed upload then leaves it short of its old content.
/// Any other mode, or a file that cannot be opened, raises EFOpenError or
/// EFCreateError naming the path and the reason.
/// Construction, use and destruction may happen on any thread, one at a time.
class TFileStream : public TStream {
public:
    /// Opens fileName (a Windows-form or native path, see WinPath.h) with one
    /// of the modes above. Messages read like
    /// `Cannot open file "C:\TFTP-Root\x.bin": No such file or directory`.
    TFileStream(const String& fileName, std::uint16_t mode);
    /// Opens relativeName beneath the directory share (a Windows-form or
    /// native path) so that nothing in the name, symbolic link, junction or
    /// not, leads outside share: links that stay inside are followed (on
    /// Linux; on kernels without openat2 every link is refused), the others
    /// refused with EFOpenError / EFCreateError. On Linux a link that leads
    /// out is followed when its owner is root or the owner of its target (see
    /// ResolveBeneath), else refused with errc::cross_device_link; an fmCreate
    /// stream onto a link replaces the file the link resolves to, beside it.
    /// On Windows every link or junction leading out is refused, with
    /// errc::permission_denied. The share itself is taken as it stands.
    /// relativeName uses backslashes or slashes; a ".." component or an
    /// absolute name is refused (the share's name rules come first: Share).
    /// FileName() is JoinPath(share, relativeName).
    TFileStream(const String& share, const String& relativeName, std::uint16_t mode);
    /// Closes the file; an uncommitted fmCreate stream removes its staged data.
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    /// As TStream::Read; fills the buffer unless the end comes first.
    std::int64_t Read(void* buffer, std::int64_t count) override;
    /// As TStream::Write; EWriteError on a read stream or after Commit().
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    /// Reading: the file's current size. fmCreate: the end of the data written.
    std::int64_t Size() override;
    /// As TStream::Position.
    std::int64_t Position() override;
    /// As TStream::Seek; a negative position raises EStreamError.
    void Seek(std::int64_t position) override;
    /// fmCreate: renames the staged data over the target (once; later calls
    /// do nothing). Not flushed to the disk first: readers see the old file or
    /// the new one, never a mix, but a power cut may lose a fresh upload.
    /// Reading streams: nothing to do.
    void Commit() override;
    /// fmCreate: reserves size bytes; EWriteError with ENOSPC (or EDQUOT,
    /// EFBIG) when they cannot fit. File systems that cannot reserve space are
    /// not an error. Reading streams: nothing to do.
    void Preallocate(std::int64_t size) override;
    /// fmCreate: the free space of the file's volume available to this
    /// user (fstatvfs on POSIX, GetDiskFreeSpaceExA on Windows); -1 when the
    /// system cannot tell, and for reading streams.
    std::int64_t SpaceAvailable() override;
    /// Reading a regular file on POSIX: its descriptor; -1 when writing,
    /// for anything but a regular file, and on Windows.
    int MappableDescriptor() override;

    /// The path the stream was opened on, as given (or as JoinPath made it).
    /// Any thread.
    const String& FileName() const { return fileName_; }
    /// fmCreate: whether the upload is written over the target itself, not
    /// staged and renamed (see above), so a failure leaves it half replaced.
    /// Any thread.
    bool ReplacesInPlace() const;

private:
    struct Impl;
    String fileName_;
    std::unique_ptr<Impl> impl_;
};

/// What RemoveStaleStagingFiles removed.
struct StaleStagingFiles {
    std::size_t files = 0;
    std::int64_t bytes = 0;
};

/// Whether a file name (one component) has the shape of this program's
/// temporary files on this platform. Any thread.
bool IsStagingName(const String& name);

/// Removes the temporary files that fmCreate streams of this program left in
/// directory and its subdirectories (a process killed, a crash, a power cut)
/// and that no running stream, of this process or another, still holds. Only
/// files this program provably made go: the name's pattern alone is not
/// enough, the file must carry the mark the stream wrote (on Linux the
/// extended attribute user.tftpserver.part on a file of this process's user,
/// on Windows the alternate data stream tftpserver.part); a file system that
/// takes no mark keeps its leftovers. On Linux the write lock must be free
/// (and the file a few seconds old, so one being made is not taken); on
/// Windows the open handle's share mode keeps a live one. Links and
/// junctions are not followed, nor a directory swapped for one during the
/// walk. At most a million entries are read; a stop flag that turns true
/// ends the walk early. Errors leave a file where it is. Any thread.
StaleStagingFiles RemoveStaleStagingFiles(const String& directory, const std::atomic<bool>* stop = nullptr);
