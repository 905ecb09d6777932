/*
 * Checks that CreateDirectoryA on a POSIX system reports its outcomes as Windows error codes and
 * that the last error belongs to the calling thread. Most cases go through createDirectoryError,
 * which makes the call and compares its result with the last error. Conditions that need another
 * user or a special mount are set up in a callback given to runInChild, which returns an empty
 * string when the outcome is right and a description otherwise.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/toolkit/PosixTestSupport.h"
#include "toolkit/rtl/WinApi.h"
#include "toolkit/rtl/WinPath.h"

namespace {

using namespace rtltest;

// CreateDirectoryA's result and last error, with the last error poisoned first
// so that a call which forgets to set it is caught.
DWORD createDirectoryError(const std::string& path) {
    SetLastError(0xDEADBEEF);
    const BOOL created = CreateDirectoryA(path.c_str(), nullptr);
    const DWORD error = GetLastError();
    // If a successful call leaves the poison in place, this comparison fails. A failing call that
    // leaves it passes here, since both sides are false, and is caught by the caller, which
    // expects a specific code.
    EXPECT_EQ(created != 0, error == ERROR_SUCCESS) << "result and last error disagree for " << path;
    return error;
}

TEST(toolkit_CreateDirectoryA, WindowsCodesForEachOutcome) {
    TempDir dir;
    fs::create_directory(dir.path() / "existing");
    writeAll(dir / "file", "x");
    struct Row {
        std::string path;
        DWORD error;
    };
    // The rows run in order and share one directory: the first creates "new", which is why the
    // second finds it. The name of 256 characters is one longer than the usual 255-byte limit for
    // a path component.
    const Row rows[] = {
        {dir / "new", ERROR_SUCCESS},
        {dir / "new", ERROR_ALREADY_EXISTS},           // the second time
        {dir / "existing", ERROR_ALREADY_EXISTS},
        {dir / "existing/", ERROR_ALREADY_EXISTS},
        {dir / "file", ERROR_ALREADY_EXISTS},          // a file of that name counts
        {dir / "missing/child", ERROR_PATH_NOT_FOUND}, // one level only
        {dir / "file/child", ERROR_PATH_NOT_FOUND},
        {dir / "existing\\child", ERROR_SUCCESS},      // backslashes are separators
        {dir / std::string(256, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"D:\\TFTP-Root", ERROR_PATH_NOT_FOUND},       // no such drive
        {"z:", ERROR_PATH_NOT_FOUND},
        {"", ERROR_INVALID_NAME},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(createDirectoryError(row.path), row.error);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
    // Shows that the backslash was taken as a separator; a directory literally named
    // "existing\child" would satisfy the row's error code but not this check.
    EXPECT_TRUE(fs::is_directory(dir.path() / "existing/child"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(toolkit_CreateDirectoryA, NullNameIsAnInvalidName) {
    // Clears the last error so that the code read below can only come from this call.
    SetLastError(0);
    EXPECT_EQ(CreateDirectoryA(nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(toolkit_CreateDirectoryA, DriveCIsTheHomeDirectory) {
    const String home = UserHomeDirectory();
    if (home.empty() || access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "home directory not writable";
    const std::string name = ".rtl-test-dir-" + std::to_string(getpid());
    EXPECT_EQ(createDirectoryError("C:\\" + name), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(fs::path(home) / name));
    // Another spelling of the same place: the lower-case drive and forward slash must lead to the
    // directory just made, hence "already exists".
    EXPECT_EQ(createDirectoryError("c:/" + name), ERROR_ALREADY_EXISTS);
    fs::remove(fs::path(home) / name);
}

TEST(toolkit_LastError, IsKeptPerThread) {
    SetLastError(ERROR_ALREADY_EXISTS);
    // Both variables start with values the checks below would reject, so the thread must really
    // have written them.
    DWORD seenByOther = 1;
    DWORD setByOther = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        CreateDirectoryA("", nullptr);
        setByOther = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);  // a new thread starts clean
    EXPECT_EQ(setByOther, ERROR_INVALID_NAME);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(toolkit_CreateDirectoryA, AccessDeniedForAnUnprivilegedUser) {
    TempDir dir;
    // Opens the parent to everyone, so that after the change of user the refusal comes from
    // "locked" and not from the way to it.
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directory(dir.path() / "locked");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
    runInChild([&]() -> std::string {
        // Root is not held back by the 0555 mode, so the call has to be made without its
        // privileges.
        if (auto dropped = dropPrivileges(); !dropped.empty()) return dropped;
        const DWORD error = createDirectoryError(dir / "locked/sub");
        return error == ERROR_ACCESS_DENIED ? "" : "error " + std::to_string(error);
    });
    EXPECT_FALSE(fs::exists(dir.path() / "locked/sub"));
}

TEST(toolkit_CreateDirectoryA, ReadOnlyAndFullFileSystems) {
    TempDir dir;
    fs::create_directory(dir.path() / "ro");
    fs::create_directory(dir.path() / "full");
    runInChild([&]() -> std::string {
        if (auto mounted = mountPrivateTmpfs(dir / "ro", "size=64k", MS_RDONLY); !mounted.empty()) return mounted;
        // One inode, the root's own: no room for a directory.
        if (auto mounted = mountPrivateTmpfs(dir / "full", "nr_inodes=1"); !mounted.empty()) return mounted;
        // Both outcomes are collected before returning, so a wrong code on the read-only mount
        // does not hide one on the full mount.
        std::string failures;
        if (const DWORD e = createDirectoryError(dir / "ro/sub"); e != ERROR_ACCESS_DENIED)
            failures += "read-only: " + std::to_string(e) + "; ";
        if (const DWORD e = createDirectoryError(dir / "full/sub"); e != ERROR_DISK_FULL)
            failures += "full: " + std::to_string(e) + "; ";
        return failures;
    });
}

}  // namespace
