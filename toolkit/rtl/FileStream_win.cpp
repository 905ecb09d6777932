// TFileStream on Windows: CreateFileW with the real share modes, and an upload
// staged in a temporary file beside its target that MoveFileExW publishes.
#include "toolkit/rtl/FileStream.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "toolkit/rtl/WinErrors_win.h"

namespace {

String quoted(const String& path) { return "\"" + path + "\""; }

// The directory part of a Windows path, with its trailing separator, or "" for
// a bare name (then the temporary file goes into the working directory, where
// the target is too).
String directoryOf(const String& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == String::npos ? String() : path.substr(0, cut + 1);
}

// A name beside the target that no other stream of this process or of another
// process picks: the process id and a counter. CREATE_NEW guarantees it.
String stagingNameFor(const String& target) {
    static std::atomic<unsigned> counter{0};
    // The base is cut so that a target name near the 255-character limit
    // still leaves room for the prefix and the suffix.
    const auto base = target.substr(directoryOf(target).size()).substr(0, 200);
    char suffix[48];
    wsprintfA(suffix, ".%lx-%x.tftp-part", GetCurrentProcessId(), counter.fetch_add(1));
    return directoryOf(target) + "~" + base + suffix;
}

// The mark this program puts on its own temporary files: an alternate data
// stream of that name, so that a later start removes only files it provably
// made, never a client's or the operator's file that merely has the shape.
// A volume without streams (FAT, and wine's) takes no mark: its leftovers
// stay.
const char* const kStagingMark = ":tftpserver.part";

// Whether a directory listing shows path as a file of its own: a real
// stream never is one (a listing does not take a stream's name), the file
// that wine makes for "name:stream" is.
bool listedAsFile(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// The path the file calls are given, in UTF-16 from the system's ANSI code
// page. One that, with the staged file's suffix, may pass MAX_PATH (a share
// of a few characters and a name near the 255-character component limit)
// goes in its "\\?\" form, which the wide calls take up to 32,767
// characters; the ANSI calls would refuse it as too long.
std::wstring systemPath(const String& path) {
    const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    constexpr std::size_t room = 40;  // "~" and ".<pid>-<counter>.tftp-part"
    if (wide.size() + room < MAX_PATH || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return wide;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return wide;
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path the system resolved for an open handle, links and junctions
// followed, in the "\\?\C:\..." form; empty when it cannot say.
std::wstring finalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.assign(length + 1, L'\0');  // too small: length is the size needed
    }
    return std::wstring();
}

// The resolved path of the file or directory at path; empty when it cannot
// be opened or the system cannot say.
std::wstring finalPathAt(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring resolved = finalPathOf(handle);
    CloseHandle(handle);
    return resolved;
}

bool startsWithFolded(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           CompareStringOrdinal(text.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Whether the file behind handle, opened by the name path, lies beneath the
// directory share once both are resolved: a reparse point (symbolic link,
// junction, mount point) in the name that leads elsewhere fails this.
bool liesBeneath(HANDLE handle, const String& path, const String& share) {
    std::wstring root = finalPathAt(systemPath(share));
    if (root.empty()) return false;
    if (root.back() != L'\\') root += L'\\';
    const std::wstring resolved = finalPathOf(handle);
    if (!resolved.empty()) return resolved.size() > root.size() && startsWithFolded(resolved, root);
    // Some systems (wine) cannot name a handle whose path is long. Then the
    // directory must resolve beneath the share (or be it), and the name in it
    // must not be a reparse point of its own.
    const std::wstring wide = systemPath(path);
    const auto cut = wide.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return false;
    std::wstring directory = finalPathAt(wide.substr(0, cut));
    if (directory.empty()) return false;
    if (directory.back() != L'\\') directory += L'\\';
    if (!startsWithFolded(directory, root)) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

struct TFileStream::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool writing = false;
    String staging;              // the temporary file of a create stream
    std::int64_t highWater = 0;  // a create stream's logical size
    bool reserved = false;       // the file was extended by Preallocate
    bool committed = false;

    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        // An abandoned upload leaves the old file as it was and no debris.
        if (writing && !committed && !staging.empty()) DeleteFileW(systemPath(staging).c_str());
    }

    void requireOpen(const String& path) const {
        if (handle == INVALID_HANDLE_VALUE)
            throw EStreamError("Stream on " + quoted(path) + " is closed",
                               std::make_error_code(std::errc::bad_file_descriptor));
    }
};

TFileStream::TFileStream(const String& fileName, std::uint16_t mode)
    : fileName_(fileName), impl_(std::make_unique<Impl>()) {
    // The file calls stop at a NUL: "a.txt\0x" would open "a.txt".
    if (fileName.find('\0') != String::npos)
        throw EFOpenError("Cannot open file " + quoted(fileName), "The name contains a NUL character",
                          std::make_error_code(std::errc::invalid_argument));
    if (mode == (fmOpenRead | fmShareDenyWrite)) {
        // Readers may share the file with us; a writer may neither hold it
        // already (the open fails with a sharing violation) nor open it later.
        impl_->handle = CreateFileW(systemPath(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                    nullptr);
        if (impl_->handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            throw EFOpenError("Cannot open file " + quoted(fileName), WindowsErrorText(error),
                              WindowsErrorCode(error));
        }
        return;
    }
    if (mode != fmCreate)
        throw EFOpenError("Cannot open file " + quoted(fileName), "unsupported mode " + IntToStr(mode),
                          std::make_error_code(std::errc::invalid_argument));

    // Refuse up front what the final MoveFileExW could not do: replace a
    // directory, a read-only file, or a file that someone holds open without
    // sharing delete access (a download denies that, so an upload over a file
    // being downloaded is refused here rather than after all its data).
    const std::wstring target = systemPath(fileName);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // MoveFileExW would replace a link or junction itself, not what it
        // points at: refused, rather than turning the operator's link into a
        // file.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            throw EFCreateError("Cannot create file " + quoted(fileName), "The name is a link or junction",
                                std::make_error_code(std::errc::permission_denied));
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
            throw EFCreateError("Cannot create file " + quoted(fileName), WindowsErrorText(ERROR_ACCESS_DENIED),
                                WindowsErrorCode(ERROR_ACCESS_DENIED));
        HANDLE probe = CreateFileW(target.c_str(), DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            throw EFCreateError("Cannot create file " + quoted(fileName), WindowsErrorText(error),
                                WindowsErrorCode(error));
        }
        CloseHandle(probe);
    }

    impl_->writing = true;
    impl_->staging = stagingNameFor(fileName);
    impl_->handle = CreateFileW(systemPath(impl_->staging).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        impl_->staging.clear();  // nothing of ours to remove
        throw EFCreateError("Cannot create file " + quoted(fileName), WindowsErrorText(error),
                            WindowsErrorCode(error));
    }
    // Best effort: a volume without streams leaves the file unmarked.
    const std::wstring markPath = systemPath(impl_->staging + kStagingMark);
    HANDLE mark = CreateFileW(markPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) {
        CloseHandle(mark);
        // wine makes a file of that name beside it instead: no mark, and no
        // debris either.
        if (listedAsFile(markPath)) DeleteFileW(markPath.c_str());
    }
}

TFileStream::TFileStream(const String& share, const String& relativeName, std::uint16_t mode)
    : TFileStream(JoinPath(share, relativeName), mode) {
    // Opened by the joined name, then checked where the system took it: the
    // file read, or the staged file that the commit renames within its
    // directory. Leaving the constructor by the exception closes the handle
    // and removes the staged file.
    if (!liesBeneath(impl_->handle, impl_->writing ? impl_->staging : fileName_, share)) {
        const String what = String(impl_->writing ? "Cannot create file " : "Cannot open file ") + quoted(fileName_);
        const String reason = "The name leads outside the shared directory through a link";
        if (impl_->writing)
            throw EFCreateError(what, reason, std::make_error_code(std::errc::permission_denied));
        throw EFOpenError(what, reason, std::make_error_code(std::errc::permission_denied));
    }
}

TFileStream::~TFileStream() = default;

bool TFileStream::ReplacesInPlace() const {
    return false;
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    impl_->requireOpen(fileName_);
    auto* out = static_cast<char*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::int64_t>(count - total, std::numeric_limits<DWORD>::max() / 2));
        DWORD got = 0;
        if (!ReadFile(impl_->handle, out + total, chunk, &got, nullptr)) {
            const DWORD error = GetLastError();
            throw EReadError("Cannot read file " + quoted(fileName_), WindowsErrorText(error),
                             WindowsErrorCode(error));
        }
        if (got == 0) break;
        total += got;
    }
    return total;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    impl_->requireOpen(fileName_);
    if (!impl_->writing)
        throw EWriteError("Cannot write to file " + quoted(fileName_), "opened for reading",
                          WindowsErrorCode(ERROR_ACCESS_DENIED));
    const auto* in = static_cast<const char*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::int64_t>(count - total, std::numeric_limits<DWORD>::max() / 2));
        DWORD put = 0;
        if (!WriteFile(impl_->handle, in + total, chunk, &put, nullptr)) {
            const DWORD error = GetLastError();
            throw EWriteError("Cannot write to file " + quoted(fileName_), WindowsErrorText(error),
                              WindowsErrorCode(error));
        }
        if (put == 0)  // no error and no progress: the volume is full
            throw EWriteError("Cannot write to file " + quoted(fileName_), WindowsErrorText(ERROR_DISK_FULL),
                              WindowsErrorCode(ERROR_DISK_FULL));
        total += put;
    }
    impl_->highWater = std::max(impl_->highWater, Position());
    return total;
}

std::int64_t TFileStream::Size() {
    impl_->requireOpen(fileName_);
    if (impl_->writing && impl_->reserved) return impl_->highWater;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(impl_->handle, &size)) return -1;
    return size.QuadPart;
}

std::int64_t TFileStream::Position() {
    impl_->requireOpen(fileName_);
    LARGE_INTEGER zero{}, at{};
    if (!SetFilePointerEx(impl_->handle, zero, &at, FILE_CURRENT)) {
        const DWORD error = GetLastError();
        throw EStreamError("Cannot tell position in " + quoted(fileName_), WindowsErrorText(error),
                           WindowsErrorCode(error));
    }
    return at.QuadPart;
}

void TFileStream::Seek(std::int64_t position) {
    impl_->requireOpen(fileName_);
    LARGE_INTEGER to{};
    to.QuadPart = position;
    if (position < 0 || !SetFilePointerEx(impl_->handle, to, nullptr, FILE_BEGIN)) {
        const DWORD error = position < 0 ? ERROR_NEGATIVE_SEEK : GetLastError();
        throw EStreamError("Cannot seek in file " + quoted(fileName_), WindowsErrorText(error),
                           WindowsErrorCode(error));
    }
}

std::int64_t TFileStream::SpaceAvailable() {
    if (!impl_->writing || impl_->handle == INVALID_HANDLE_VALUE) return -1;
    ULARGE_INTEGER available{};
    const String directory = directoryOf(impl_->staging.empty() ? fileName_ : impl_->staging);
    if (!GetDiskFreeSpaceExA(directory.empty() ? nullptr : directory.c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(available.QuadPart, INT64_MAX));
}

// The engine's mapped send path is Linux's alone: every download here is read.
int TFileStream::MappableDescriptor() { return -1; }

void TFileStream::Preallocate(std::int64_t size) {
    impl_->requireOpen(fileName_);
    if (!impl_->writing || size <= 0) return;
    // The free space the volume grants this user answers at once; extending
    // the file then makes the file system allocate it, so a volume too small
    // fails here with ERROR_DISK_FULL before any data moves.
    ULARGE_INTEGER available{};
    const String directory = directoryOf(impl_->staging);
    if (GetDiskFreeSpaceExA(directory.empty() ? nullptr : directory.c_str(), &available, nullptr, nullptr) &&
        available.QuadPart < static_cast<std::uint64_t>(size))
        throw EWriteError("Cannot reserve " + std::to_string(size) + " bytes for " + quoted(fileName_),
                          WindowsErrorText(ERROR_DISK_FULL), WindowsErrorCode(ERROR_DISK_FULL));
    const std::int64_t at = Position();
    LARGE_INTEGER end{};
    end.QuadPart = size;
    if (!SetFilePointerEx(impl_->handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->handle)) {
        const DWORD error = GetLastError();
        // Best effort: give back whatever part of the extension was made.
        LARGE_INTEGER back{};
        back.QuadPart = impl_->highWater;
        SetFilePointerEx(impl_->handle, back, nullptr, FILE_BEGIN);
        SetEndOfFile(impl_->handle);
        Seek(at);
        throw EWriteError("Cannot reserve " + std::to_string(size) + " bytes for " + quoted(fileName_),
                              WindowsErrorText(error),
                          WindowsErrorCode(error));
    }
    impl_->reserved = true;
    Seek(at);
}

void TFileStream::Commit() {
    if (!impl_->writing || impl_->committed) return;
    impl_->requireOpen(fileName_);
    auto fail = [&](DWORD error, const char* what) {
        CloseHandle(impl_->handle);
        impl_->handle = INVALID_HANDLE_VALUE;
        DeleteFileW(systemPath(impl_->staging).c_str());
        impl_->staging.clear();
        throw EWriteError(String("Cannot ") + what + " " + quoted(fileName_), WindowsErrorText(error),
                          WindowsErrorCode(error));
    };
    if (impl_->reserved) {
        // Give back what the client announced but did not send.
        LARGE_INTEGER end{};
        end.QuadPart = impl_->highWater;
        if (!SetFilePointerEx(impl_->handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->handle))
            fail(GetLastError(), "finish");
    }
    CloseHandle(impl_->handle);
    impl_->handle = INVALID_HANDLE_VALUE;
    // The published file is no leftover: its mark goes before the rename.
    DeleteFileW(systemPath(impl_->staging + kStagingMark).c_str());
    if (!MoveFileExW(systemPath(impl_->staging).c_str(), systemPath(fileName_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Typically a sharing violation: a download opened the old file after
        // this upload started. The old file stays whole and readable.
        const DWORD error = GetLastError();
        DeleteFileW(systemPath(impl_->staging).c_str());
        impl_->staging.clear();
        throw EWriteError("Cannot replace file " + quoted(fileName_), WindowsErrorText(error),
                          WindowsErrorCode(error));
    }
    impl_->committed = true;
}

namespace {

bool marked(const String& path) {
    const std::wstring mark = systemPath(path + kStagingMark);
    return GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES && !listedAsFile(mark);
}

// The directory at path, held open so that it cannot be renamed, removed or
// swapped for a junction while the walk is inside it (no FILE_SHARE_DELETE),
// and opened as itself if it is a reparse point; INVALID_HANDLE_VALUE when it
// is one or cannot be opened.
HANDLE holdDirectory(const String& path) {
    HANDLE handle = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

void removeStaleIn(const String& directory, int depth, StaleStagingFiles& removed, std::size_t& seen,
                   const std::atomic<bool>* stop) {
    // Held for the whole walk of this directory: the listing's names below
    // resolve in this very directory, whatever is renamed around it.
    HANDLE held = holdDirectory(directory);
    if (held == INVALID_HANDLE_VALUE) return;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        return;
    }
    do {
        if (++seen > 1000000 || (stop != nullptr && stop->load(std::memory_order_relaxed))) break;
        const String name = found.cFileName;
        if (name == "." || name == "..") continue;
        const String path = directory + "\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;  // links are not followed
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (depth < 32) removeStaleIn(path, depth + 1, removed, seen, stop);
        } else if (IsStagingName(name) && marked(path) && DeleteFileA(path.c_str())) {
            // A running stream holds its staged file without sharing delete
            // access, so DeleteFileA fails on it with a sharing violation.
            ++removed.files;
            removed.bytes += static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                                       found.nFileSizeLow);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    CloseHandle(held);
}

}  // namespace

bool IsStagingName(const String& name) {
    // "~<base>.<hex pid>-<hex counter>.tftp-part", as stagingNameFor makes them.
    static const String suffix = ".tftp-part";
    if (name.size() < 1 + 1 + 4 + suffix.size() || name.front() != '~') return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const String rest = name.substr(0, name.size() - suffix.size());
    const auto dot = rest.rfind('.');
    if (dot == String::npos) return false;
    const String id = rest.substr(dot + 1);
    const auto dash = id.find('-');
    if (dash == String::npos || dash == 0 || dash + 1 == id.size()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

StaleStagingFiles RemoveStaleStagingFiles(const String& directory, const std::atomic<bool>* stop) {
    StaleStagingFiles removed;
    std::size_t seen = 0;
    removeStaleIn(directory, 0, removed, seen, stop);
    return removed;
}
