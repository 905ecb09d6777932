// TFileStream on Windows: the real share modes, the staged replace, and what
// happens when a download and an upload of the same file overlap.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/rtl/FileStream.h"
#include "toolkit/rtl/WinErrors_win.h"

namespace {

// Exercises TFileStream against real Win32 files and handles. Every fixture test works in a
// directory of its own, made before it and cleared after it. Put plants files through plain Win32
// calls, so the starting state does not depend on the class under test, while Get reads back
// through TFileStream and Listing shows whether a staging file is still there. Upload tests open a
// stream with fmCreate, write, and then either commit or let the stream go out of scope. The
// nested scopes matter, because an open handle decides what the next open or commit may do.
class win32_FileStreamWin : public ::testing::Test {
protected:
    // Joins the process id and the test's name, so test processes running side by side do not
    // share a directory; process 1234 running SeekAndSizeOnARead gets
    // "fsw-1234-SeekAndSizeOnARead". GetTempPathA's result already ends in a backslash, hence no
    // separator. A leftover directory of the same name fails the test here instead of lending it
    // old files.
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = String(temp) + "fsw-" + std::to_string(GetCurrentProcessId()) + "-" + info->name();
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << GetLastError();
    }
    // Clears one level only: DeleteFileA removes neither directories nor read-only files, and
    // RemoveDirectoryA wants an empty directory. A test that makes either has to undo it before it
    // ends. Failures here are ignored.
    void TearDown() override {
        for (const auto& name : Listing()) DeleteFileA((dir_ + "\\" + name).c_str());
        RemoveDirectoryA(dir_.c_str());
    }

    String PathOf(const String& name) const { return dir_ + "\\" + name; }

    // Replaces an existing file of that name. The name may include a subdirectory, as in
    // "share\\boot.bin", provided the directory exists. A failed ASSERT leaves only this helper,
    // not the calling test.
    void Put(const String& name, const std::string& content) const {
        HANDLE h = CreateFileA(PathOf(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr));
        CloseHandle(h);
    }

    // Sizes the buffer from Size() and expects a single Read to fill it. Since it opens with
    // fmShareDenyWrite, it throws when another handle has the file open for writing, so a
    // successful Get also says that nobody is writing to that file.
    std::string Get(const String& name) const {
        TFileStream in(PathOf(name), fmOpenRead | fmShareDenyWrite);
        std::string content(static_cast<std::size_t>(in.Size()), '\0');
        EXPECT_EQ(in.Read(content.data(), static_cast<std::int64_t>(content.size())),
                  static_cast<std::int64_t>(content.size()));
        return content;
    }

    // Returns names in the order the file system gives them, so a test that compares several must
    // sort first. A failed search gives an empty list, just as an empty directory does.
    // FindFirstFileA already delivers the first entry, which is why the loop tests at its end.
    std::vector<String> Listing() const {
        std::vector<String> names;
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA((dir_ + "\\*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            const String name = found.cFileName;
            if (name != "." && name != "..") names.push_back(name);
        } while (FindNextFileA(h, &found));
        FindClose(h);
        return names;
    }

    static void WriteAll(TStream& out, const std::string& content) {
        EXPECT_EQ(out.Write(content.data(), static_cast<std::int64_t>(content.size())),
                  static_cast<std::int64_t>(content.size()));
    }

    String dir_;
};

TEST_F(win32_FileStreamWin, ReadModeSharesWithReadersAndDeniesWriters) {
    Put("boot.bin", "firmware");
    TFileStream first(PathOf("boot.bin"), fmOpenRead | fmShareDenyWrite);
    TFileStream second(PathOf("boot.bin"), fmOpenRead | fmShareDenyWrite);  // readers share

    // The writer itself offers every kind of sharing, so only the share mode of the two open
    // streams can refuse it.
    HANDLE writer = CreateFileA(PathOf("boot.bin").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    char buffer[16] = {};
    // Asking for 16 bytes of an 8-byte file gives a short read of 8; the next read returns 0 at
    // the end of the file instead of throwing.
    EXPECT_EQ(first.Read(buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 8), "firmware");
    EXPECT_EQ(first.Read(buffer, sizeof buffer), 0);
}

TEST_F(win32_FileStreamWin, ReadModeRefusesAFileAnotherProgramWrites) {
    Put("busy.bin", "x");
    // This handle lets others read and write, so the refusal below comes from the stream's own
    // share mode, which does not tolerate the write access already granted here.
    HANDLE writer = CreateFileA(PathOf("busy.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    try {
        TFileStream in(PathOf("busy.bin"), fmOpenRead | fmShareDenyWrite);
        ADD_FAILURE() << "opened a file held by a writer";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION);
        EXPECT_NE(String(e.what()).find(PathOf("busy.bin")), String::npos) << e.what();
    }
    CloseHandle(writer);
}

// Each failure names the path and carries a code that compares equal to the
// portable condition the engine maps to a TFTP error.
TEST_F(win32_FileStreamWin, OpenFailuresCarryThePathAndAPortableCode) {
    // A directory stands in for a path that exists but cannot be opened as a file.
    ASSERT_TRUE(CreateDirectoryA(PathOf("sub").c_str(), nullptr));
    // The path with an embedded NUL would reach a C-string call as plain "a.bin", and the wrong
    // file would be created; the case therefore expects invalid_argument.
    struct Case {
        String path;
        std::uint16_t mode;
        std::errc expected;
    } cases[] = {
        {PathOf("missing.bin"), fmOpenRead | fmShareDenyWrite, std::errc::no_such_file_or_directory},
        {PathOf("nodir\\x.bin"), fmOpenRead | fmShareDenyWrite, std::errc::no_such_file_or_directory},
        {PathOf("sub"), fmOpenRead | fmShareDenyWrite, std::errc::permission_denied},
        {PathOf("sub"), fmCreate, std::errc::permission_denied},
        {PathOf("nodir\\x.bin"), fmCreate, std::errc::no_such_file_or_directory},
        {PathOf("a.bin") + String(1, '\0') + "b", fmCreate, std::errc::invalid_argument},
        {PathOf("a.bin"), 0x0040, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        try {
            TFileStream s(c.path, c.mode);
            ADD_FAILURE() << "opened";
        } catch (const EStreamError& e) {
            EXPECT_EQ(e.code(), c.expected) << e.code().value() << " " << e.what();
            // what() is a C string that ends at its first NUL, so only the part of the path before
            // one is looked for. Without a NUL, find returns npos and substr keeps the whole path.
            EXPECT_NE(String(e.what()).find(c.path.substr(0, c.path.find('\0'))), String::npos) << e.what();
        }
    }
    // TearDown deletes files only, and its RemoveDirectoryA would fail with this directory still
    // inside.
    RemoveDirectoryA(PathOf("sub").c_str());
}

TEST(win32_ErrorCodes, MapToThePortableConditions) {
    // Several Windows codes fold into one portable condition: both disk-full codes become
    // no_space_on_device, and a missing file and a missing directory both become
    // no_such_file_or_directory.
    struct Case {
        DWORD error;
        std::errc expected;
    } cases[] = {
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
        {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_ALREADY_EXISTS, std::errc::file_exists},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsErrorCode(c.error), c.expected) << c.error;
        EXPECT_FALSE(WindowsErrorText(c.error).empty());
    }
    // Windows' own message texts usually end in a line break, which would split any longer message
    // the text is placed in.
    EXPECT_EQ(WindowsErrorText(ERROR_FILE_NOT_FOUND).back() != '\n', true);
}

TEST_F(win32_FileStreamWin, CreateStagesUntilCommitThenReplacesAtomically) {
    Put("up.bin", "old content");
    {
        TFileStream out(PathOf("up.bin"), fmCreate);
        WriteAll(out, "new");
        EXPECT_EQ(Get("up.bin"), "old content");  // readers still see the old file
        EXPECT_EQ(Listing().size(), 2u);           // target and its staging file
        out.Commit();
        // The stream is still in scope here. Get denies writers, so its success also shows that
        // after Commit the stream no longer has the target open for writing.
        EXPECT_EQ(Get("up.bin"), "new");
    }
    EXPECT_EQ(Listing(), std::vector<String>{"up.bin"});
}

TEST_F(win32_FileStreamWin, AbandonedUploadLeavesTheOldFileAndNoDebris) {
    Put("keep.bin", "precious");
    {
        // Going out of scope without Commit is what abandons an upload; the destructor has to
        // discard the staged data.
        TFileStream out(PathOf("keep.bin"), fmCreate);
        WriteAll(out, "partial");
    }
    EXPECT_EQ(Get("keep.bin"), "precious");
    EXPECT_EQ(Listing(), std::vector<String>{"keep.bin"});

    {
        // The same with no earlier file: the target's name must not appear at all, not even as an
        // empty file.
        TFileStream out(PathOf("fresh.bin"), fmCreate);
        WriteAll(out, "partial");
    }
    EXPECT_EQ(Listing(), std::vector<String>{"keep.bin"});
}

TEST_F(win32_FileStreamWin, ReadOnlyTargetIsRefusedAtCreation) {
    Put("ro.bin", "locked");
    ASSERT_TRUE(SetFileAttributesA(PathOf("ro.bin").c_str(), FILE_ATTRIBUTE_READONLY));
    // The refusal comes from the constructor, before any data could be sent, and not from a later
    // Commit.
    EXPECT_THROW(TFileStream(PathOf("ro.bin"), fmCreate), EFCreateError);
    // DeleteFileA refuses read-only files, so TearDown could not clear the directory without this.
    SetFileAttributesA(PathOf("ro.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Get("ro.bin"), "locked");
}

// A download holds the file open with read access, sharing only reading. An
// upload of the same name is then refused when it starts; and if the download
// starts while the upload runs, the upload's commit fails. Either way the file
// stays as the download sees it, whole, and no staging file is left behind.
TEST_F(win32_FileStreamWin, UploadOverAFileBeingDownloadedIsRefusedAtCreation) {
    Put("img.bin", "version 1");
    TFileStream download(PathOf("img.bin"), fmOpenRead | fmShareDenyWrite);
    try {
        TFileStream upload(PathOf("img.bin"), fmCreate);
        ADD_FAILURE() << "an upload began over a file being downloaded";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION) << e.what();
    }
    EXPECT_EQ(Listing(), std::vector<String>{"img.bin"});
}

TEST_F(win32_FileStreamWin, CommitWhileADownloadHoldsTheTargetFailsAndKeepsTheOldFile) {
    Put("img.bin", "version 1");
    // The upload starts before the download, so its constructor finds the target free and the
    // conflict can only show at Commit.
    TFileStream upload(PathOf("img.bin"), fmCreate);
    WriteAll(upload, "version 2");
    {
        // Opens although the upload is running, because the upload writes to its staging file and
        // leaves the target alone until Commit.
        TFileStream download(PathOf("img.bin"), fmOpenRead | fmShareDenyWrite);
        try {
            upload.Commit();
            ADD_FAILURE() << "replaced a file held open by a download";
        } catch (const EWriteError& e) {
            // Windows may report a replace blocked by an open handle with either code, so both are
            // accepted.
            EXPECT_TRUE(e.code().value() == ERROR_SHARING_VIOLATION || e.code().value() == ERROR_ACCESS_DENIED)
                << e.code().value() << " " << e.what();
        }
        char buffer[16] = {};
        EXPECT_EQ(download.Read(buffer, sizeof buffer), 9);
        EXPECT_EQ(std::string(buffer, 9), "version 1");
    }
    // The failed upload is still in scope, so its staging file was removed by the failing Commit
    // itself and not by the destructor.
    EXPECT_EQ(Listing(), std::vector<String>{"img.bin"});
    EXPECT_EQ(Get("img.bin"), "version 1");

    // Once the download is over the same name takes an upload again.
    TFileStream retry(PathOf("img.bin"), fmCreate);
    WriteAll(retry, "version 2");
    retry.Commit();
    EXPECT_EQ(Get("img.bin"), "version 2");
}

TEST_F(win32_FileStreamWin, PreallocateReservesAndCommitKeepsOnlyWhatWasWritten) {
    TFileStream out(PathOf("sized.bin"), fmCreate);
    // Reserves 1 MiB, of which only 10 bytes get written. Size and Position must both say 10, so
    // the reservation never shows as content, and the committed file must not carry the unused
    // rest.
    out.Preallocate(1 << 20);
    WriteAll(out, "0123456789");
    EXPECT_EQ(out.Size(), 10);
    EXPECT_EQ(out.Position(), 10);
    out.Commit();
    EXPECT_EQ(Get("sized.bin"), "0123456789");
}

TEST_F(win32_FileStreamWin, PreallocateBeyondTheFreeSpaceIsDiskFull) {
    ULARGE_INTEGER available{};
    ASSERT_TRUE(GetDiskFreeSpaceExA((dir_ + "\\").c_str(), &available, nullptr, nullptr));
    TFileStream out(PathOf("huge.bin"), fmCreate);
    try {
        // One GiB beyond the free space leaves a margin, so space freed by other programs between
        // the query and this call is unlikely to make the reservation fit.
        out.Preallocate(static_cast<std::int64_t>(available.QuadPart) + (std::int64_t{1} << 30));
        ADD_FAILURE() << "reserved more than the volume has";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    // A refused reservation must leave the stream usable: the upload can still write and commit.
    WriteAll(out, "still usable");
    out.Commit();
    EXPECT_EQ(Get("huge.bin"), "still usable");
}

TEST_F(win32_FileStreamWin, SeekAndSizeOnARead) {
    Put("s.bin", "abcdef");
    TFileStream in(PathOf("s.bin"), fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(in.Size(), 6);
    // From position 4 of 6 bytes only "ef" remains, so a request for 4 bytes returns 2.
    in.Seek(4);
    char buffer[4] = {};
    EXPECT_EQ(in.Read(buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    // A negative position throws instead of being clamped to 0, and a stream opened for reading
    // rejects writes with EWriteError.
    EXPECT_THROW(in.Seek(-1), EStreamError);
    EXPECT_THROW(in.Write("x", 1), EWriteError);
}

}  // namespace

namespace {

// The codes the start handler reads after CreateDirectoryA are Windows' own
// here; this pins down the ones it tells apart.
TEST_F(win32_FileStreamWin, CreateDirectoryAReportsTheCodesTheStartReliesOn) {
    Put("plain.txt", "x");
    // The order of the cases matters: the first creates "new", and the second expects to find it
    // there.
    struct Case {
        String path;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {PathOf("new"), TRUE, ERROR_SUCCESS},
        {PathOf("new"), FALSE, ERROR_ALREADY_EXISTS},
        {PathOf("plain.txt"), FALSE, ERROR_ALREADY_EXISTS},  // a file of that name counts
        {PathOf("missing\\child"), FALSE, ERROR_PATH_NOT_FOUND},
        {"", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Clears the thread's last error, so a code left by the previous case cannot pass for this
        // one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateDirectoryA(c.path.c_str(), nullptr), c.ok);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    RemoveDirectoryA(PathOf("new").c_str());
}

// Names of 241 to 255 characters: the staged file's name beside them is cut
// to fit Win32's 255-character component limit.
TEST_F(win32_FileStreamWin, LongNamesStillFindRoomForTheirStagedFile) {
    for (const std::size_t length : {241u, 250u, 255u}) {
        SCOPED_TRACE(length);
        // The length includes the four characters of ".bin": 241 means 237 times "n" plus the
        // extension. At 255 the name alone fills the limit, so a staged name that adds anything
        // must shorten it.
        const String name = String(length - 4, 'n') + ".bin";
        {
            TFileStream out(dir_, name, fmCreate);
            out.Write("long", 4);
            out.Commit();
        }
        EXPECT_EQ(Get(name), "long");
        DeleteFileA(PathOf(name).c_str());
    }
}

// A link in the share that leads out of it is refused; the share's own files
// are reached through the share constructor as through the path one.
TEST_F(win32_FileStreamWin, LinksLeadingOutOfTheShareAreRefused) {
    const String share = PathOf("share"), outside = PathOf("outside");
    ASSERT_TRUE(CreateDirectoryA(share.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr));
    Put("share\\boot.bin", "boot");
    Put("outside\\secret.bin", "secret");
    // Links count only where the system resolves them (wine, for one, may
    // make links it cannot follow).
    const auto resolves = [](const String& path) {
        HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    };
    const bool fileLink = CreateSymbolicLinkA((share + "\\out-file").c_str(), (outside + "\\secret.bin").c_str(), 0) &&
                          resolves(share + "\\out-file");
    const bool dirLink =
        CreateSymbolicLinkA((share + "\\out-dir").c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
        resolves(share + "\\out-dir\\secret.bin");
    {
        TFileStream in(share, "boot.bin", fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(in.FileName(), share + "\\boot.bin");
        EXPECT_EQ(in.Size(), 4);
    }
    // Holds only the cases whose link was made and resolves; where neither does, the loop below
    // has nothing to check.
    std::vector<std::pair<String, std::uint16_t>> refused;
    if (fileLink) refused.push_back({"out-file", fmOpenRead | fmShareDenyWrite});
    if (dirLink) {
        refused.push_back({"out-dir\\secret.bin", fmOpenRead | fmShareDenyWrite});
        // Creating through the directory link would put a new file outside the share, so this case
        // covers writing as the others cover reading.
        refused.push_back({"out-dir\\new.bin", fmCreate});
    }
    for (const auto& [name, mode] : refused) {
        SCOPED_TRACE(name);
        try {
            TFileStream stream(share, name, mode);
            ADD_FAILURE() << "opened";
        } catch (const EStreamError& error) {
            EXPECT_EQ(error.code(), std::errc::permission_denied) << error.what();
        }
    }
    // Looks into the outside directory itself: finding only "secret.bin" proves that the refused
    // upload left neither its target nor a staging file there.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((outside + "\\*").c_str(), &found);
    std::vector<String> left;
    do {
        if (String(found.cFileName) != "." && String(found.cFileName) != "..") left.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    EXPECT_EQ(left, std::vector<String>{"secret.bin"});
    // Links go first, then files, then the emptied directories. RemoveDirectoryA on a directory
    // link removes the link and not what it points to. Calls for links that were never made simply
    // fail.
    DeleteFileA((share + "\\out-file").c_str());
    RemoveDirectoryA((share + "\\out-dir").c_str());
    DeleteFileA((share + "\\boot.bin").c_str());
    DeleteFileA((outside + "\\secret.bin").c_str());
    RemoveDirectoryA(share.c_str());
    RemoveDirectoryA(outside.c_str());
    // The skip comes last, so the checks that were possible and the cleanup have run by then. One
    // missing kind of link is enough to report the test as skipped.
    if (!fileLink || !dirLink) GTEST_SKIP() << "this system cannot make symbolic links that it follows";
}

// An upload onto a link or junction is refused: the final rename would put a
// file where the operator's link was, and what it points at would not change.
TEST_F(win32_FileStreamWin, UploadOntoALinkIsRefusedAndTheLinkStays) {
    Put("boot.bin", "boot");
    if (!CreateSymbolicLinkA(PathOf("current.bin").c_str(), PathOf("boot.bin").c_str(), 0))
        GTEST_SKIP() << "this system cannot make symbolic links (" << GetLastError() << ")";
    // GetFileAttributesA describes the link itself, not its target, so a real link shows the
    // reparse-point attribute here.
    const DWORD attributes = GetFileAttributesA(PathOf("current.bin").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        DeleteFileA(PathOf("current.bin").c_str());
        GTEST_SKIP() << "this system's links are no reparse points";
    }
    try {
        TFileStream stream(dir_, "current.bin", fmCreate);
        ADD_FAILURE() << "created";
    } catch (const EStreamError& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied) << error.what();
    }
    EXPECT_NE(GetFileAttributesA(PathOf("current.bin").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(Get("boot.bin"), "boot");
    DeleteFileA(PathOf("current.bin").c_str());
}

// A staged file left by an earlier run goes at start when it carries the
// program's mark; one that a running upload holds stays, as do files that
// only look similar and a file of the very shape without the mark. A volume
// without alternate data streams (wine's) takes no mark: then nothing goes.
TEST_F(win32_FileStreamWin, StaleStagedFilesGoUnlessHeldOrUnmarked) {
    Put("~boot.bin.1a2b-3.tftp-part", std::string(1000, 'x'));
    const String markPath = PathOf("~boot.bin.1a2b-3.tftp-part:tftpserver.part");
    // The part of the path after the colon names an alternate data stream of the staged file;
    // creating that stream sets the mark.
    HANDLE mark = CreateFileA(markPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool streams = mark != INVALID_HANDLE_VALUE;
    if (streams) CloseHandle(mark);
    WIN32_FIND_DATAA found;
    // A stream has no directory entry of its own, so a hit means the colon name became an ordinary
    // file. It is deleted, or it would turn up in Listing below.
    HANDLE listed = FindFirstFileA(markPath.c_str(), &found);
    if (listed != INVALID_HANDLE_VALUE) {
        // wine: a file of that name, not a stream.
        FindClose(listed);
        DeleteFileA(markPath.c_str());
        streams = false;
    }
    // Has the full shape of a staged name but no mark, so it must stay.
    Put("~client.bin.1a2b-4.tftp-part", "a finished upload of that name");
    // These two miss part of the shape: the first lacks the middle section, the second the leading
    // "~".
    Put("~boot.bin.tftp-part", "operator's");
    Put("boot.bin.1a2b-3.tftp-part", "operator's");
    // Stays open across the sweep, so its staged file is the one a running upload holds.
    TFileStream live(dir_, "live.bin", fmCreate);
    live.Write("live", 4);
    const StaleStagingFiles removed = RemoveStaleStagingFiles(dir_);
    // Only the marked file counts, with its 1000 bytes; without streams nothing is marked and both
    // totals stay 0.
    EXPECT_EQ(removed.files, streams ? 1u : 0u);
    EXPECT_EQ(removed.bytes, streams ? 1000 : 0);
    std::vector<String> names = Listing();
    std::sort(names.begin(), names.end());
    std::vector<String> expected = {"boot.bin.1a2b-3.tftp-part", "~boot.bin.tftp-part", "~client.bin.1a2b-4.tftp-part"};
    // Index 1 keeps the list sorted: "~" sorts after letters, so "boot..." stays first, and "1"
    // sorts before the "t" of "~boot.bin.tftp-part".
    if (!streams) expected.insert(expected.begin() + 1, "~boot.bin.1a2b-3.tftp-part");
    // The extra entry is the running upload's staged file. Only the start of its name is checked,
    // and it sorts last because "~live" follows "~client". The ASSERT also keeps back() and
    // pop_back() from running on an empty list.
    ASSERT_EQ(names.size(), expected.size() + 1);
    EXPECT_EQ(names.back().rfind("~live.bin.", 0), 0u) << names.back();
    names.pop_back();
    EXPECT_EQ(names, expected);
    // A commit that succeeds after the sweep shows that the held staged file came through it
    // intact.
    live.Commit();
    EXPECT_EQ(Get("live.bin"), "live");
}

}  // namespace
