#pragma once
// The shared directory as the access handlers see it: where a requested name
// lives, opening it beneath the share under the link policy, why a request is
// refused, and the start-up cleanup of leftover temporary files. One set of
// rules for the window, the benchmark host and the interoperability tests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "toolkit/rtl/FileStream.h"
#include "toolkit/rtl/SysUtils.h"

/// Why a request's file was not opened.
enum class ShareRefusal {
    ParentComponent,  ///< a ".." component (or, on Windows, dots and blanks that climb)
    DriveOrStream,    ///< a colon: a drive or an alternate data stream
    Device,           ///< a Windows device name (NUL, COM1.txt...)
    NulCharacter,     ///< a NUL inside the name
    TemporaryName,    ///< the shape of this program's temporary files
    LinkLeadsOut,     ///< a link leading out of the share, not owned by root nor by its target's owner
    TooManyLinks,     ///< a chain of links too long, or a loop
    Missing,          ///< no such file, or a directory on the way that is not there
    NoPermission,     ///< the file system says no (or the file is read-only, for an upload)
    Directory,        ///< the name is a directory
    NotRegularFile,   ///< a FIFO, a socket, a device
    Locked,           ///< another program holds the file for writing
    NameTooLong,      ///< longer than the file system takes
    Other,            ///< anything else; the exception's text says what
};

/// The refusal in a few words, for the log ("a link leading out of the share
/// that is not owned alike"). Any thread.
const char* ShareRefusalText(ShareRefusal refusal);

/// A refused open: EStreamError with the reason as a value. what() and
/// Reason() are the stream's (naming the path) or the name rule's; code() is
/// the stream's code, so a name too long stays errc::filename_too_long.
class EShareRefusal : public EStreamError {
public:
    /// The name rules refused: what failed, the rule's text. Any thread.
    EShareRefusal(ShareRefusal refusal, const String& what, const String& reason, std::error_code code)
        : EStreamError(what, reason, code), refusal_(refusal) {}
    /// The stream refused: its error as it was. Any thread.
    EShareRefusal(ShareRefusal refusal, const EStreamError& cause) : EStreamError(cause), refusal_(refusal) {}
    /// Why. Any thread.
    ShareRefusal Refusal() const { return refusal_; }

private:
    ShareRefusal refusal_;
};

/// A requested name as the share reads it (Share::Resolve): the full path it
/// stands for, or why its text is refused, found by one pass of the name
/// rules. A value; any thread.
class ShareName {
public:
    /// Whether the name's text stays in the share (no refusal).
    explicit operator bool() const { return !refusal_; }
    /// The name as requested.
    const String& Requested() const { return requested_; }
    /// The full path the name stands for: the share, the platform's
    /// separator and ShareRelativeName(requested) (on Windows share + "\" +
    /// name as plain text, elsewhere the native share + "/" + name with
    /// backslashes as slashes; nothing else trimmed or normalised). Made for
    /// a refused name too, for its message; never to be opened then.
    const String& Path() const { return path_; }
    /// Why the name's text is refused; std::nullopt when it is not.
    std::optional<ShareRefusal> Refusal() const { return refusal_; }

private:
    friend class Share;
    ShareName(String requested, String path, std::optional<ShareRefusal> refusal)
        : requested_(std::move(requested)), path_(std::move(path)), refusal_(refusal) {}

    String requested_;
    String path_;
    std::optional<ShareRefusal> refusal_;
};

/// The share directory, as the operator typed it (a Windows-form or native
/// path). A value: copy it freely; every member may be called from any
/// thread at the same time.
class Share {
public:
    explicit Share(String directory) : directory_(std::move(directory)) {}

    /// The directory as given.
    const String& Directory() const { return directory_; }

    /// The requested name read by the name rules: its full path, or why its
    /// text is refused, whatever is on the disk: a ".." component, a colon, a
    /// NUL, on Windows a device name or dots and blanks that climb, on every
    /// platform the temporary files' shape in its last component (so no
    /// client can plant or fetch one). Backslash and slash are both
    /// separators.
    ShareName Resolve(const String& name) const;

    /// Opens a resolved name beneath the share with a TFileStream mode
    /// (fmOpenRead | fmShareDenyWrite, or fmCreate), under the link policy of
    /// TFileStream(share, name, mode). Raises EShareRefusal with the reason
    /// when the name was refused or the open refuses.
    std::unique_ptr<TFileStream> Open(const ShareName& name, std::uint16_t mode) const;

    /// Whether a refused request names a file that exists, which makes its
    /// answer "access violation" rather than "file not found". handled is the
    /// name the access handler left (Resolve's path, or the request as it
    /// came when refused). Only a name Resolve made from requested is looked
    /// up, beneath the share as the streams open; any other counts as
    /// existing, so a client cannot probe the disk outside the share, and so
    /// does a name that passes a link leading out.
    bool FileExists(const String& requested, const String& handled) const;

    /// RemoveStaleStagingFiles on the share (see FileStream.h).
    StaleStagingFiles RemoveStaleStagingFiles(const std::atomic<bool>* stop = nullptr) const;

private:
    String directory_;
};

/// A requested name read from the share's root: its leading separators
/// (backslash or slash, any number) dropped, so "/grub/normal.mod" and
/// "\vmlinuz" name files in the share as "grub/normal.mod" and "vmlinuz" do.
/// Nothing else is changed. Any thread.
String ShareRelativeName(const String& name);

/// True for a path component that Win32 path handling turns into something
/// other than a file in the share: only dots and blanks with at least two dots
/// (trailing dots and blanks are stripped, so "... " climbs like ".."), or a
/// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and LPT with a
/// superscript 1-3 (bytes 0xB9, 0xB2, 0xB3 in code page 1252), CONIN$,
/// CONOUT$, any case, with or without an extension). Any thread.
bool IsUnsafeWindowsComponent(const String& component);
