#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "tests/toolkit/PosixTestSupport.h"
#include "toolkit/rtl/Beneath_posix.h"
#include "toolkit/rtl/FileStream.h"
#include "toolkit/share/Share.h"
#include "toolkit/rtl/WinPath.h"

namespace {

using namespace rtltest;

// The read mode used throughout, equal to the 0x0020 of the first section. Neighbouring values
// such as 0x0021 and 0x0022 are expected to be refused.
constexpr std::uint16_t kRead = fmOpenRead | fmShareDenyWrite;

// Makes test data whose sequence repeats after 251 bytes, a length that does not divide the
// 512-byte blocks used below, so a block that is lost, doubled or moved shows up in a comparison.
// With seed 'a' (97), index 1 gives 104, and index 36 gives 252 % 251 = 1, hence 98. Different
// seeds give different bytes at the same index, which exposes a mix of old and new content.
std::string pattern(std::size_t size, char seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(static_cast<std::size_t>(seed) + i * 7 % 251);
    return data;
}

// Reads from the current position, not from the start, so tests that want the whole content of a
// used stream call Seek(0) first. The position is left at the end.
std::string readStream(TStream& stream, std::int64_t chunk = 512) {
    std::string data;
    std::string buffer(static_cast<std::size_t>(chunk), '\0');
    while (true) {
        const auto got = stream.Read(buffer.data(), chunk);
        // A short read is not taken for the end; the loop stops at a count of 0. Only the bytes
        // actually delivered are appended, because the buffer still holds older data behind them.
        if (got == 0) return data;
        data.append(buffer, 0, static_cast<std::size_t>(got));
    }
}

// Writes at the current position in blocks of at most 512 bytes: 4000 bytes become seven full
// blocks and one of 416. Empty data causes no Write at all. A failed ASSERT leaves this helper but
// not the calling test, which then goes on to its own checks.
void writeStream(TStream& stream, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += 512) {
        const auto count = static_cast<std::int64_t>(std::min<std::size_t>(512, data.size() - at));
        ASSERT_EQ(stream.Write(data.data() + at, count), count);
    }
}

// A lock of another open file description: what a second program (or a second
// stream of this one) holding the file would take. Returns 0 or errno.
int tryLock(int fd, short type) {
    // Zero initialisation matters here: start 0 with length 0 covers the whole file however far it
    // grows, and the open-file-description commands require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait, so a conflict comes back at once as EAGAIN instead of blocking
    // the test.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// Runs the action and hands back a copy of the exception, so that a test can check code and
// message together. An exception of an unrelated type is not caught here and reaches the test
// framework.
template <class E>
E expectThrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "expected exception not raised";
    // Reached only after a failure has been recorded; the placeholder lets the caller's remaining
    // checks run.
    return E("", {});
}

// Lists names ending in ".part" directly inside the directory, without descending into
// subdirectories. The length test keeps the subtraction from wrapping around and leaves out a file
// called just ".part". The order is whatever the directory iteration yields.
std::vector<std::string> stagedFiles(const fs::path& directory) {
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) staged.push_back(name);
    }
    return staged;
}

std::vector<std::string> stagedFiles(const TempDir& dir) {
    return stagedFiles(dir.path());
}

// ---- mode 0x0020: read, deny writers ----------------------------------------

TEST(toolkit_FileStreamRead, ReadsTheWholeFileAndSeeks) {
    TempDir dir;
    const std::string data = pattern(1500, 'a');
    writeAll(dir / "boot.bin", data);
    TFileStream stream(dir / "boot.bin", kRead);
    EXPECT_EQ(stream.FileName(), dir / "boot.bin");
    EXPECT_EQ(stream.Size(), 1500);
    EXPECT_EQ(readStream(stream), data);
    EXPECT_EQ(stream.Position(), 1500);
    char byte = 0;
    EXPECT_EQ(stream.Read(&byte, 1), 0);  // at the end
    stream.Seek(1024);
    std::string tail(1000, '\0');
    // A request beyond the end is shortened to what is left: 1500 - 1024 = 476 bytes.
    EXPECT_EQ(stream.Read(tail.data(), 1000), 476);
    EXPECT_EQ(tail.substr(0, 476), data.substr(1024));
    // Seeking past the end is allowed and the next read reports the end; a negative position is
    // what raises an error.
    stream.Seek(5000);
    EXPECT_EQ(stream.Read(&byte, 1), 0);
    EXPECT_THROW(stream.Seek(-1), EStreamError);
    stream.Commit();  // nothing staged: no effect
    // On a stream opened for reading, a reservation must leave the file's size as it is.
    stream.Preallocate(1 << 20);
    EXPECT_EQ(stream.Size(), 1500);
}

TEST(toolkit_FileStreamRead, EmptyFileReadsNothing) {
    TempDir dir;
    writeAll(dir / "empty", "");
    TFileStream stream(dir / "empty", kRead);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(readStream(stream), "");
}

TEST(toolkit_FileStreamRead, RefusesToWrite) {
    TempDir dir;
    writeAll(dir / "boot.bin", "old");
    TFileStream stream(dir / "boot.bin", kRead);
    const auto error = expectThrown<EWriteError>([&] { stream.Write("x", 1); });
    // A read stream reports a bad descriptor, whereas a create stream written to after its Commit
    // reports that the operation is not permitted.
    EXPECT_EQ(error.code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(readAll(dir / "boot.bin"), "old");
}

TEST(toolkit_FileStreamRead, WhatCannotBeOpenedIsNamedWithItsReason) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    mkfifo((dir / "fifo").c_str(), 0600);  // opening must not wait for a writer
    struct Row {
        std::string path;
        std::errc code;
        std::string reason;
    };
    const Row rows[] = {
        {dir / "missing.bin", std::errc::no_such_file_or_directory, "No such file or directory"},
        {dir / "sub", std::errc::is_a_directory, "Is a directory"},
        {dir / "sub/", std::errc::is_a_directory, "Is a directory"},
        {dir / "missing/boot.bin", std::errc::no_such_file_or_directory, "No such file or directory"},
        {dir / "fifo", std::errc::invalid_argument, "Not a regular file"},
        {"D:\\TFTP-Root\\boot.bin", std::errc::no_such_file_or_directory,
         "No such file or directory (there is no drive D:)"},
        {"", std::errc::no_such_file_or_directory, "No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto error = expectThrown<EFOpenError>([&] { TFileStream stream(row.path, kRead); });
        EXPECT_EQ(error.code(), row.code);
        EXPECT_EQ(error.Message(), "Cannot open file \"" + row.path + "\": " + row.reason);
        EXPECT_EQ(error.Reason(), row.reason);  // apart, for a line that names the file already
    }
}

TEST(toolkit_FileStreamRead, UnsupportedModesAreRefused) {
    TempDir dir;
    writeAll(dir / "boot.bin", "old");
    // None of these is the read mode or fmCreate. Some differ from an accepted value by a single
    // bit, such as 0x0021 from 0x0020 and 0xFFFE from 0xFFFF, so the mode has to match as a whole.
    const std::uint16_t modes[] = {0x0000, 0x0001, 0x0002, 0x0010, 0x0040, 0x0021, 0x0022, 0xFF00, 0xFFFE};
    for (const auto mode : modes) {
        SCOPED_TRACE(mode);
        const auto error = expectThrown<EFOpenError>([&] { TFileStream stream(dir / "boot.bin", mode); });
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
        EXPECT_NE(error.Message().find("unsupported mode"), std::string::npos) << error.Message();
        EXPECT_NE(error.Message().find(dir / "boot.bin"), std::string::npos) << error.Message();
    }
    // A refused mode must leave no trace: no staged file beside the target and no change to its
    // content.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"boot.bin"});
    EXPECT_EQ(readAll(dir / "boot.bin"), "old");
}

TEST(toolkit_FileStreamRead, DeniesWritersWhileOpenAndSharesWithReaders) {
    TempDir dir;
    writeAll(dir / "boot.bin", "content");
    // Opened for both reading and writing because fcntl grants a write lock only on a writable
    // descriptor and a read lock only on a readable one. Opening it is no conflict in itself; the
    // lock attempts below are.
    const int other = open((dir / "boot.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    {
        TFileStream first(dir / "boot.bin", kRead);
        TFileStream second(dir / "boot.bin", kRead);  // readers share
        EXPECT_EQ(tryLock(other, F_WRLCK), EAGAIN);
        // A shared lock is granted beside the two streams, which shows that they hold read locks
        // and not exclusive ones. It is dropped again so that the probe holds nothing when the
        // streams close.
        EXPECT_EQ(tryLock(other, F_RDLCK), 0);
        EXPECT_EQ(tryLock(other, F_UNLCK), 0);
    }
    EXPECT_EQ(tryLock(other, F_WRLCK), 0);  // released with the streams
    close(other);
}

TEST(toolkit_FileStreamRead, RefusedWhileAnotherOpenFileHoldsAWriteLock) {
    TempDir dir;
    writeAll(dir / "boot.bin", "content");
    const int writer = open((dir / "boot.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The lock has to be in place before the stream is opened, since the refusal is expected from
    // the constructor.
    ASSERT_EQ(tryLock(writer, F_WRLCK), 0);
    const auto error = expectThrown<EFOpenError>([&] { TFileStream stream(dir / "boot.bin", kRead); });
    EXPECT_EQ(error.code(), std::errc::device_or_resource_busy);
    EXPECT_EQ(error.Message(),
              "Cannot open file \"" + (dir / "boot.bin") + "\": The file is locked for writing by another program");
    // Closing the last descriptor of this open file gives up its lock, so the same path opens
    // right afterwards.
    close(writer);
    TFileStream stream(dir / "boot.bin", kRead);
    EXPECT_EQ(readStream(stream), "content");
}

TEST(toolkit_FileStreamRead, RefusedWhileAnotherProcessHoldsAPosixWriteLock) {
    TempDir dir;
    writeAll(dir / "boot.bin", "content");
    // The child takes a classic fcntl lock (what lockf and most programs use),
    // reports that it holds it, and keeps it until the parent says go.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on this path and never returns into the test, so it does not
    // run the destructor of its copy of the temporary directory.
    if (child == 0) {
        close(locked[0]);
        // The child must drop its own copy of the release pipe's write end; otherwise its read
        // below would never see the end of the pipe once the parent closes.
        close(release[1]);
        const int fd = open((dir / "boot.bin").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Opening and locking are reported as one letter, so the parent can tell a failed setup
        // ('E') from a held lock ('L').
        const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 'L' : 'E';
        (void)!write(locked[1], &ok, 1);
        char go;
        (void)!read(release[0], &go, 1);  // returns when the parent closes its end
        close(fd);  // unlocks before the exit closes the report pipe
        _exit(0);
    }
    // Without this the parent would itself keep the report pipe open for writing, and the later
    // wait for its end could not succeed.
    close(locked[1]);
    close(release[0]);
    // However the test ends, the child is let go and reaped.
    struct Reaper {
        pid_t child;
        // A reference, so that the -1 stored in release[1] after the early close is seen by the
        // destructor and the descriptor is not closed twice.
        int& release;
        int locked;
        ~Reaper() {
            // This has to come before waitpid: the child waits for the pipe to close, and waiting
            // for the child first would leave both stuck.
            if (release >= 0) close(release);
            close(locked);
            int status = 0;
            waitpid(child, &status, 0);
        }
    } reaper{child, release[1], locked[0]};
    // The ten-second limit turns a child that never reports into a failed assertion instead of a
    // hanging test.
    pollfd ready{locked[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << "child did not report its lock";
    char state = 0;
    ASSERT_EQ(read(locked[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');
    EXPECT_THROW(TFileStream(dir / "boot.bin", kRead), EFOpenError);
    close(release[1]);
    release[1] = -1;
    char end = 0;
    // A hang-up makes poll return 1 as well, although POLLIN is what was asked for. The read of 0
    // bytes then confirms that the write end is closed, which the child does after giving up its
    // lock.
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << "child did not exit";
    ASSERT_EQ(read(locked[0], &end, 1), 0);  // its end closed: the lock is gone
    TFileStream stream(dir / "boot.bin", kRead);  // the lock died with its owner
    EXPECT_EQ(readStream(stream), "content");
}

// ---- mode 0xFFFF: create or replace atomically ------------------------------

TEST(toolkit_FileStreamCreate, ReplacesOnlyAtCommitAndLeavesNoStagedFile) {
    TempDir dir;
    writeAll(dir / "boot.bin", "old content");
    const std::string data = pattern(4000, 'n');
    {
        TFileStream stream(dir / "boot.bin", fmCreate);
        writeStream(stream, data);
        EXPECT_EQ(stream.Size(), 4000);
        EXPECT_EQ(stream.Position(), 4000);
        // Up to Commit, someone opening the target by name still gets the old file in full.
        EXPECT_EQ(readAll(dir / "boot.bin"), "old content");
        ASSERT_EQ(stagedFiles(dir).size(), 1u);
        // rfind with position 0 is a prefix test: the staged name is a dot, the target's name and
        // another dot, followed by a varying part.
        EXPECT_EQ(stagedFiles(dir)[0].rfind(".boot.bin.", 0), 0u) << stagedFiles(dir)[0];
        stream.Commit();
        EXPECT_EQ(readAll(dir / "boot.bin"), data);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"boot.bin"});
        stream.Commit();  // once is enough; a second one changes nothing
        const auto error = expectThrown<EWriteError>([&] { stream.Write("x", 1); });
        EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    }
    EXPECT_EQ(readAll(dir / "boot.bin"), data);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"boot.bin"});
}

TEST(toolkit_FileStreamCreate, CreatesANewFileAndAnEmptyOne) {
    TempDir dir;
    {
        TFileStream stream(dir / "new.bin", fmCreate);
        writeStream(stream, "hello");
        // With no earlier file the target name stays absent until Commit, so a half-written file
        // is not visible under it.
        EXPECT_FALSE(fs::exists(dir / "new.bin"));
        stream.Commit();
    }
    EXPECT_EQ(readAll(dir / "new.bin"), "hello");
    {
        // Committing without a write is a valid upload of zero bytes: the former "hello" must give
        // way to an empty file.
        TFileStream stream(dir / "new.bin", fmCreate);
        stream.Commit();
    }
    EXPECT_EQ(readAll(dir / "new.bin"), "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"new.bin"});
}

TEST(toolkit_FileStreamCreate, AbandonedUploadRemovesItsStagedFileAndKeepsTheOld) {
    TempDir dir;
    writeAll(dir / "boot.bin", "old content");
    {
        TFileStream replacing(dir / "boot.bin", fmCreate);
        TFileStream creating(dir / "fresh.bin", fmCreate);
        writeStream(replacing, pattern(3000, 'x'));
        writeStream(creating, pattern(3000, 'y'));
        // Reserved space belongs to the staged file and has to go with it when the stream is
        // destroyed uncommitted.
        replacing.Preallocate(1 << 20);
        EXPECT_EQ(stagedFiles(dir).size(), 2u);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"boot.bin"});
    EXPECT_EQ(readAll(dir / "boot.bin"), "old content");
}

TEST(toolkit_FileStreamCreate, ReaderKeepsTheOldContentWholeAcrossAReplace) {
    TempDir dir;
    const std::string oldData = pattern(64 * 1024, 'o');
    const std::string newData = pattern(100 * 1024, 'N');
    writeAll(dir / "boot.bin", oldData);
    TFileStream reader(dir / "boot.bin", kRead);
    std::string firstHalf(32 * 1024, '\0');
    // Half of the old file is read before the replacement and the other half after it, so a reader
    // that switched files midway would yield a mixture. The new data differs in both length and
    // seed.
    ASSERT_EQ(reader.Read(firstHalf.data(), 32 * 1024), 32 * 1024);
    {
        // The upload runs and commits while the download holds its read lock.
        TFileStream writer(dir / "boot.bin", fmCreate);
        writeStream(writer, newData);
        writer.Commit();
    }
    // The open reader stays with the file it opened even though the name now leads to another one.
    // A stream opened later gets the new content.
    EXPECT_EQ(firstHalf + readStream(reader), oldData);
    EXPECT_EQ(reader.Size(), static_cast<std::int64_t>(oldData.size()));
    TFileStream later(dir / "boot.bin", kRead);
    EXPECT_EQ(readStream(later), newData);
}

TEST(toolkit_FileStreamCreate, StagedDataCannotBeServedByADenyWriteReader) {
    TempDir dir;
    TFileStream writer(dir / "boot.bin", fmCreate);
    writeStream(writer, "half an upl");
    ASSERT_EQ(stagedFiles(dir).size(), 1u);
    // Opens the staged file directly by its own name. The writer's lock is what turns the reader
    // away, with the same code as for a file locked by another program.
    const std::string staged = dir / stagedFiles(dir)[0];
    const auto error = expectThrown<EFOpenError>([&] { TFileStream stream(staged, kRead); });
    EXPECT_EQ(error.code(), std::errc::device_or_resource_busy);
    writeStream(writer, "oad");
    writer.Commit();
    TFileStream reader(dir / "boot.bin", kRead);  // published: open to readers at once
    EXPECT_EQ(readStream(reader), "half an upload");
}

TEST(toolkit_FileStreamCreate, RefusesTargetsThatCannotBeReplaced) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    writeAll(dir / "file", "x");
    struct Row {
        std::string path;
        std::errc code;
        std::string reason;
    };
    const Row rows[] = {
        {dir / "sub", std::errc::is_a_directory, "Is a directory"},
        {dir / "sub/", std::errc::is_a_directory, "Is a directory"},
        {dir / "missing/boot.bin", std::errc::no_such_file_or_directory, "No such file or directory"},
        {dir / "file/boot.bin", std::errc::not_a_directory, "Not a directory"},
        {dir / (std::string(256, 'n')), std::errc::filename_too_long, "File name too long"},
        {"D:\\TFTP-Root\\boot.bin", std::errc::no_such_file_or_directory,
         "No such file or directory (there is no drive D:)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto error = expectThrown<EFCreateError>([&] { TFileStream stream(row.path, fmCreate); });
        EXPECT_EQ(error.code(), row.code);
        EXPECT_EQ(error.Message(), "Cannot create file \"" + row.path + "\": " + row.reason);
        EXPECT_EQ(error.Reason(), row.reason);  // apart, for a line that names the file already
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"file", "sub"}));
    EXPECT_TRUE(fs::is_empty(dir.path() / "sub"));
}

TEST(toolkit_FileStreamCreate, LongNameStillFindsRoomForItsStagedFile) {
    TempDir dir;
    // The name fills the 255-byte limit exactly, so adding dots, digits and ".part" to all of it
    // would be too long. The staged name therefore has to carry less than the full target name.
    const std::string name(255, 'L');
    TFileStream stream(dir / name, fmCreate);
    writeStream(stream, "data");
    stream.Commit();
    EXPECT_EQ(readAll(dir / name), "data");
}

TEST(toolkit_FileStreamCreate, PreallocationDoesNotChangeWhatIsPublished) {
    TempDir dir;
    const std::string data = pattern(1000, 'p');
    {
        // A client that announced more than it sent: the tail is not content.
        TFileStream stream(dir / "short.bin", fmCreate);
        stream.Preallocate(1 << 20);
        // Size counts written content and not reserved space: it is 0 after reserving 1 MiB and
        // 1000 after writing 1000 bytes.
        EXPECT_EQ(stream.Size(), 0);
        writeStream(stream, data);
        EXPECT_EQ(stream.Size(), 1000);
        stream.Seek(0);
        EXPECT_EQ(readStream(stream), data);  // nothing of the reserved tail
        stream.Commit();
    }
    EXPECT_EQ(fs::file_size(dir / "short.bin"), 1000u);
    EXPECT_EQ(readAll(dir / "short.bin"), data);
    {
        TFileStream stream(dir / "exact.bin", fmCreate);
        stream.Preallocate(1000);
        writeStream(stream, data);
        // A reservation below the current size must not shorten the file: 1000 bytes stay although
        // 10 are asked for.
        stream.Preallocate(10);  // smaller than what is there: nothing to do
        stream.Commit();
    }
    EXPECT_EQ(readAll(dir / "exact.bin"), data);
}

TEST(toolkit_FileStreamCreate, WritesAtTheSeekPosition) {
    TempDir dir;
    {
        TFileStream stream(dir / "f", fmCreate);
        writeStream(stream, "abcdef");
        // Writing "XY" at position 2 replaces "cd" in place. The position moves to 4 while the
        // size stays 6, so a write in the middle neither appends nor cuts off the rest.
        stream.Seek(2);
        writeStream(stream, "XY");
        EXPECT_EQ(stream.Size(), 6);
        EXPECT_EQ(stream.Position(), 4);
        stream.Seek(0);
        EXPECT_EQ(readStream(stream), "abXYef");
        stream.Commit();
    }
    EXPECT_EQ(readAll(dir / "f"), "abXYef");
}

TEST(toolkit_FileStreamCreate, ReplacedFileKeepsItsPermissionsButNotSetIdBits) {
    TempDir dir;
    // umask can be read only by setting it, so the old value is put back at once. The row without
    // an earlier file needs it for its expected permissions.
    const mode_t mask = umask(022);
    umask(mask);
    struct Row {
        const char* name;
        mode_t before;  // 0: no file before the upload
        mode_t after;
    };
    const Row rows[] = {
        {"private", 0600, 0600},
        {"shared", 0664, 0664},
        {"setuid", 04755, 0755},
        {"new", 0, 0666 & ~mask},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before != 0) {
            writeAll(dir / row.name, "old");
            // chmod is not subject to the umask, so the file really has the listed bits before the
            // upload. With a umask of 022 a plain creation would give 0644, which tells copied
            // permissions from default ones.
            ASSERT_EQ(chmod((dir / row.name).c_str(), row.before), 0);
        }
        {
            TFileStream stream(dir / row.name, fmCreate);
            writeStream(stream, "new");
            stream.Commit();
        }
        struct stat status {};
        ASSERT_EQ(stat((dir / row.name).c_str(), &status), 0);
        // The mask removes the file type but keeps the set-id and sticky bits, so a surviving
        // set-user-id bit would make 04755 differ from the expected 0755.
        EXPECT_EQ(status.st_mode & 07777, row.after);
        EXPECT_EQ(readAll(dir / row.name), "new");
    }
}

// The replace is a rename: the new file takes the old one's owner and group
// (root may give any; the test runs as root in CI) and its permission bits,
// and a hard link to the old file keeps the old content.
TEST(toolkit_FileStreamCreate, ReplacedFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    writeAll(dir / "boot.bin", "old");
    ASSERT_EQ(chown((dir / "boot.bin").c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod((dir / "boot.bin").c_str(), 0640), 0);
    ASSERT_EQ(link((dir / "boot.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    {
        TFileStream stream(dir / "boot.bin", fmCreate);
        writeStream(stream, "new");
        stream.Commit();
    }
    struct stat status {};
    ASSERT_EQ(stat((dir / "boot.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_gid, kNogroup);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(readAll(dir / "boot.bin"), "new");
    EXPECT_EQ(readAll(dir / "hard.bin"), "old");
}

TEST(toolkit_FileStream, SharePathsWithBothSeparatorsReachTheFile) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    writeAll(dir / "sub/boot.bin", "in sub");
    const auto full = Share(dir.path().string()).Resolve("sub/boot.bin");
    ASSERT_TRUE(full);
    EXPECT_EQ(readStream(*std::make_unique<TFileStream>(full.Path(), kRead)), "in sub");
    const auto upload = Share(dir.path().string() + "\\").Resolve("sub\\up.bin");  // doubled backslash
    ASSERT_TRUE(upload);
    {
        TFileStream stream(upload.Path(), fmCreate);
        writeStream(stream, "uploaded");
        stream.Commit();
    }
    EXPECT_EQ(readAll(dir / "sub/up.bin"), "uploaded");
}

TEST(toolkit_FileStream, DriveCIsTheHomeDirectory) {
    const String home = UserHomeDirectory();
    if (home.empty() || access(home.c_str(), W_OK) != 0) GTEST_SKIP() << "home directory not writable";
    // The process id keeps test programs running at the same time from sharing a file in the real
    // home directory.
    const std::string name = ".rtl-test-" + std::to_string(getpid()) + ".bin";
    {
        TFileStream stream("C:\\" + name, fmCreate);
        writeStream(stream, "at home");
        stream.Commit();
    }
    EXPECT_EQ(readAll(fs::path(home) / name), "at home");
    {
        // Written as "C:\" and read back as "c:/", so the drive letter's case and the kind of
        // separator must not matter.
        TFileStream stream("c:/" + name, kRead);
        EXPECT_EQ(readStream(stream), "at home");
    }
    // The home directory is not a temporary one, so the test removes its file itself.
    fs::remove(fs::path(home) / name);
}

// ---- beneath the share: links ------------------------------------------------

// A share with links of every kind beside a directory outside it. Links are
// the test's user's (root, in CI) unless marked "nobody's" (lchown):
//   outside/secret.bin (root's)     outside/nobody.bin (nobody's)
//   outside/hop -> secret.bin (nobody's: a planted link beyond a good one)
//   share/boot.bin, share/sub/inner.bin
//   share/images -> ../outside              the operator's layout: followed
//   share/out-abs -> <share>/boot.bin       absolute, but it lands inside
//   share/chain -> ../outside/hop           good link, planted link after it
//   share/planted -> ../outside/secret.bin  nobody's, to root's file: refused
//   share/planted-dir -> ../outside         nobody's, to root's directory
//   share/own -> ../outside/nobody.bin      nobody's, to nobody's file: followed
//   share/dangling -> ../outside/new.bin    nobody's, to nothing: refused
//   share/root-dangling -> ../outside/made.bin   the operator's, to nothing
//   share/proc -> /proc/self/root/etc/passwd     nobody's, through /proc
//   share/in-file -> boot.bin     share/in-dir -> sub     share/sub/up -> ../boot.bin
//   share/loop-a -> loop-b -> loop-a
class toolkit_FileStreamLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root (lchown)";
        fs::create_directories(dir.path() / "outside");
        fs::create_directories(dir.path() / "share/sub");
        writeAll(dir / "outside/secret.bin", "secret");
        writeAll(dir / "outside/nobody.bin", "nobody's");
        ASSERT_EQ(chown((dir / "outside/nobody.bin").c_str(), kNobody, kNobody), 0);
        writeAll(dir / "share/boot.bin", "boot");
        writeAll(dir / "share/sub/inner.bin", "inner");
        link("secret.bin", "outside/hop", kNobody);
        link("../outside", "share/images");
        link(dir / "share/boot.bin", "share/out-abs");
        link("../outside/hop", "share/chain");
        link("../outside/secret.bin", "share/planted", kNobody);
        link("../outside", "share/planted-dir", kNobody);
        link("../outside/nobody.bin", "share/own", kNobody);
        link("../outside/new.bin", "share/dangling", kNobody);
        link("../outside/made.bin", "share/root-dangling");
        link("/proc/self/root" + (dir / "outside/secret.bin"), "share/proc", kNobody);
        link("boot.bin", "share/in-file");
        link("sub", "share/in-dir");
        link("../boot.bin", "share/sub/up");
        link("loop-b", "share/loop-a");
        link("loop-a", "share/loop-b");
    }
    void link(const std::string& target, const std::string& at, uid_t owner = 0) {
        ASSERT_EQ(symlink(target.c_str(), (dir / at).c_str()), 0) << at;
        ASSERT_EQ(lchown((dir / at).c_str(), owner, owner), 0) << at;
    }
    std::string share() const { return dir / "share"; }
    std::vector<std::string> outside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path() / "outside"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir dir;
};

TEST_F(toolkit_FileStreamLinks, ALinkLeadingOutIsFollowedOnlyWhenItsOwnerVouchesForItsTarget) {
    struct Row {
        const char* name;
        const char* content;  // nullptr: refused
        std::errc code;       // when refused
    };
    const auto out = std::errc::cross_device_link;
    const Row rows[] = {
        // Followed: inside the share, or out through a link of root's, or a
        // link whose owner owns what it points at.
        {"in-file", "boot", {}},
        {"in-dir/inner.bin", "inner", {}},
        {"in-dir\\inner.bin", "inner", {}},
        {"sub/up", "boot", {}},
        {"out-abs", "boot", {}},
        {"images/secret.bin", "secret", {}},
        {"images/nobody.bin", "nobody's", {}},
        {"own", "nobody's", {}},
        // Refused: a link of nobody's to what root owns, wherever it sits on
        // the way, and one to nothing.
        {"planted", nullptr, out},
        {"planted-dir/secret.bin", nullptr, out},
        {"planted-dir/nobody.bin", nullptr, out},
        {"chain", nullptr, out},
        {"images/hop", nullptr, out},
        {"dangling", nullptr, out},
        {"proc", nullptr, out},
        {"loop-a", nullptr, std::errc::too_many_symbolic_link_levels},
        {"root-dangling", nullptr, std::errc::no_such_file_or_directory},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TFileStream stream(share(), row.name, kRead);
            EXPECT_EQ(stream.FileName(), share() + "/" + std::regex_replace(row.name, std::regex("\\\\"), "/"));
            if (row.content == nullptr) ADD_FAILURE() << "opened";
            else EXPECT_EQ(readStream(stream), row.content);
        } catch (const EStreamError& error) {
            if (row.content != nullptr) ADD_FAILURE() << error.what();
            else EXPECT_EQ(error.code(), row.code) << error.what();
            if (row.code == out)
                EXPECT_NE(std::string(error.what()).find("outside the shared directory"), std::string::npos)
                    << error.what();
        }
    }
}

// An upload onto a link writes the file the link resolves to, beside that
// file, where the same rule lets a download through; the link stays.
TEST_F(toolkit_FileStreamLinks, AnUploadOntoALinkReplacesWhatItPointsAtUnderTheSameRule) {
    struct Row {
        const char* name;
        const char* lands;  // the file that gets the upload; nullptr: refused
    };
    const Row rows[] = {
        {"in-file", "share/boot.bin"},
        {"in-dir/new.bin", "share/sub/new.bin"},
        {"images/secret.bin", "outside/secret.bin"},
        {"own", "outside/nobody.bin"},
        {"root-dangling", "outside/made.bin"},
        {"planted", nullptr},
        {"planted-dir/new.bin", nullptr},
        {"chain", nullptr},
        {"dangling", nullptr},
        {"proc", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TFileStream stream(share(), row.name, fmCreate);
            writeStream(stream, std::string("uploaded to ") + row.name);
            stream.Commit();
            if (row.lands == nullptr) ADD_FAILURE() << "created";
        } catch (const EStreamError& error) {
            if (row.lands != nullptr) ADD_FAILURE() << error.what();
            else EXPECT_EQ(error.code(), std::errc::cross_device_link) << error.what();
        }
        if (row.lands != nullptr) EXPECT_EQ(readAll(dir / row.lands), std::string("uploaded to ") + row.name);
    }
    for (const char* name : {"share/in-file", "share/images", "share/own", "share/root-dangling"})
        EXPECT_TRUE(fs::is_symlink(dir.path() / name)) << name;
    // The operator's file got its owner back (root's file, nobody's file).
    struct stat status {};
    ASSERT_EQ(stat((dir / "outside/nobody.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(readAll(dir / "outside/hop"), "uploaded to images/secret.bin");  // hop -> secret.bin
    EXPECT_EQ(outside(), (std::vector<std::string>{"hop", "made.bin", "nobody.bin", "secret.bin"}));
    EXPECT_EQ(stagedFiles(dir.path() / "share"), std::vector<std::string>{});
    EXPECT_EQ(stagedFiles(dir.path() / "outside"), std::vector<std::string>{});
}

TEST_F(toolkit_FileStreamLinks, ADirectorySwappedForALinkAfterTheOpenChangesNothing) {
    // The upload's directory is opened once; a local user who swaps it for a
    // link to the outside before the data is committed moves nothing out.
    TFileStream stream(share(), "sub/new.bin", fmCreate);
    writeStream(stream, "data");
    fs::rename(dir.path() / "share/sub", dir.path() / "share/sub.old");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "share/sub");
    stream.Commit();
    EXPECT_EQ(readAll(dir / "share/sub.old/new.bin"), "data");
    EXPECT_EQ(outside(), (std::vector<std::string>{"hop", "nobody.bin", "secret.bin"}));
}

// The walk itself: a climb or an absolute name never passes, whatever the
// links; plain names work.
TEST_F(toolkit_FileStreamLinks, TheWalkKeepsToTheDirectory) {
    const int root = open(share().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Row {
        const char* name;
        int error;  // 0: opens
    };
    const Row rows[] = {
        {"boot.bin", 0},         {"sub/inner.bin", 0},        {"./sub//inner.bin", 0},
        {"in-file", 0},          {"sub/up", 0},               {"images/secret.bin", 0},
        {"planted", EXDEV},      {"../outside/secret.bin", EXDEV}, {"sub/../../outside/secret.bin", EXDEV},
        {"sub/..", EXDEV},       {"/etc/passwd", EXDEV},      {"missing.bin", ENOENT},
        {"boot.bin/x", ENOTDIR}, {"loop-a", ELOOP},           {"loop-a/x", ELOOP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = OpenBeneath(root, row.name, O_RDONLY);
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << std::strerror(-fd);
        } else {
            EXPECT_EQ(fd, -row.error) << (fd < 0 ? std::strerror(-fd) : "opened");
        }
        if (fd >= 0) close(fd);
    }
    close(root);
}

// ---- staged files left by an earlier run -------------------------------------

// Makes path look written long ago, past the moment a new staged file may
// still be without its lock.
void age(const std::string& path) {
    // Sets both access and modification time to one billion seconds after the epoch. Links are not
    // followed, so it is the named entry itself that gets aged.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The mark a staged file of this program carries; false where the file
// system takes no user attributes.
bool markAsStaged(const std::string& path) {
    return setxattr(path.c_str(), "user.tftpserver.part", "1", 1, 0) == 0;
}

TEST(toolkit_StaleStagingFiles, OnlyUnheldFilesThisProgramMarkedAreRemoved) {
    TempDir dir, outside;
    fs::create_directories(dir.path() / "sub/deeper");
    const std::string hex = ".0123456789abcdef.part";
    // Left by a killed run: marked, removed, in subdirectories too.
    for (const std::string& name : {".boot.bin" + hex, "sub/deeper/.k.img" + hex}) {
        writeAll(dir / name, std::string(1000, 'x'));
        if (!markAsStaged(dir / name)) GTEST_SKIP() << "the file system takes no user attributes";
        age(dir / name);
    }
    // Not ours, or not to be touched: kept.
    const std::vector<std::string> kept = {
        "boot.bin" + hex,                          // not hidden
        ".boot.bin.0123456789ABCDEF.part",         // not the case we write
        ".boot.bin.0123456789abcde.part",          // 15 digits
        ".boot.bin.part",                          // no digits at all
        ".young" + hex,                            // made a moment ago: maybe not locked yet
        ".client-upload" + hex,                    // our shape, no mark: a finished upload of that name
        "sub/.operator" + hex,                     // the operator's file of that shape
        ".nobody" + hex,                           // marked, but not this user's
    };
    for (const auto& name : kept) writeAll(dir / name, "operator's");
    for (const auto& name : kept)
        if (name != ".young" + hex) age(dir / name);
    ASSERT_TRUE(markAsStaged(dir / ".young" + hex));
    ASSERT_TRUE(markAsStaged(dir / ".nobody" + hex));
    giveToNobody(dir / ".nobody" + hex);
    if (geteuid() != 0) ASSERT_EQ(unlink((dir / ".nobody" + hex).c_str()), 0);  // giveToNobody needs root
    // A link with our pattern: not followed, not removed.
    writeAll(outside / ".x" + hex, "outside");
    ASSERT_TRUE(markAsStaged(outside / ".x" + hex));
    age(outside / ".x" + hex);
    fs::create_symlink(outside.path(), dir.path() / "sub/link");
    fs::create_symlink(outside / ".x" + hex, dir.path() / (".l" + hex));
    // Held: a running upload of this process, and one of another process.
    TFileStream live(dir.path().string(), "live.bin", fmCreate);
    writeStream(live, "live");
    std::string liveName;
    for (const auto& name : stagedFiles(dir))
        if (name.rfind(".live.bin.", 0) == 0) liveName = name;
    ASSERT_FALSE(liveName.empty());
    age(dir / liveName);
    writeAll(dir / "sub/.other" + hex, "held elsewhere");
    ASSERT_TRUE(markAsStaged(dir / "sub/.other" + hex));
    age(dir / "sub/.other" + hex);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open((dir / "sub/.other" + hex).c_str(), O_RDWR);
        char byte = tryLock(fd, F_WRLCK) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    const StaleStagingFiles removed = RemoveStaleStagingFiles(dir.path().string());
    (void)!write(release[1], &byte, 1);
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

    EXPECT_EQ(removed.files, 2u);
    EXPECT_EQ(removed.bytes, 2000);
    EXPECT_FALSE(fs::exists(dir.path() / (".boot.bin" + hex)));
    EXPECT_FALSE(fs::exists(dir.path() / ("sub/deeper/.k.img" + hex)));
    for (const auto& name : kept)
        if (geteuid() == 0 || name != ".nobody" + hex) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir.path() / (".l" + hex)));
    EXPECT_EQ(readAll(outside / ".x" + hex), "outside");
    EXPECT_EQ(readAll(dir / "sub/.other" + hex), "held elsewhere");
    // The live upload goes on and publishes, without the mark.
    live.Commit();
    EXPECT_EQ(readAll(dir / "live.bin"), "live");
    char mark[2];
    EXPECT_EQ(getxattr((dir / "live.bin").c_str(), "user.tftpserver.part", mark, sizeof mark), -1);
}

// A file system without user attributes (vfat, or tmpfs before Linux 6.6)
// takes no mark: an upload still works, and its leftover is kept.
TEST(toolkit_StaleStagingFiles, WithoutMarksNothingIsRemoved) {
    TempDir dir;
    runInChild([&]() -> std::string {
        // ramfs keeps no user attributes.
        if (auto mounted = mountPrivateTmpfs(dir.path().string(), "", 0, "ramfs"); !mounted.empty()) return mounted;
        writeAll(dir / "probe", "");
        if (markAsStaged(dir / "probe")) return "SKIP: this ramfs takes user attributes";
        std::string failures;
        {
            TFileStream stream(dir.path().string(), "boot.bin", fmCreate);
            writeStream(stream, "up");
            stream.Commit();
        }
        if (readAll(dir / "boot.bin") != "up") failures += "upload lost; ";
        writeAll(dir / ".left.0123456789abcdef.part", "left");
        age(dir / ".left.0123456789abcdef.part");
        if (RemoveStaleStagingFiles(dir.path().string()).files != 0) failures += "an unmarked file was removed; ";
        return failures;
    });
}

// ---- permissions: as an unprivileged user ------------------------------------

TEST(toolkit_FileStreamPermissions, WhatTheUserMayNotTouchIsRefusedAndLeftAlone) {
    TempDir dir;
    // dir/own: the user's directory with a read-only and an unreadable file;
    // dir/locked: a directory the user may not write into.
    fs::permissions(dir.path(), fs::perms::all);  // nobody may traverse the fixture
    fs::create_directory(dir.path() / "own");
    fs::create_directory(dir.path() / "locked");
    writeAll(dir / "own/readonly.bin", "keep me");
    writeAll(dir / "own/secret.bin", "secret");
    writeAll(dir / "locked/boot.bin", "old");
    writeAll(dir / "locked/aborted.bin", std::string(300'000, 'o'));
    giveToNobody(dir.path() / "own");
    giveToNobody(dir.path() / "own/readonly.bin");
    giveToNobody(dir.path() / "own/secret.bin");
    giveToNobody(dir.path() / "locked/boot.bin");  // writable file, but its directory is not
    giveToNobody(dir.path() / "locked/aborted.bin");
    ASSERT_EQ(chmod((dir / "own/readonly.bin").c_str(), 0444), 0);
    ASSERT_EQ(chmod((dir / "own/secret.bin").c_str(), 0000), 0);
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
    runInChild([&]() -> std::string {
        if (auto dropped = dropPrivileges(); !dropped.empty()) return dropped;
        std::string failures;
        const auto expectRefused = [&](const std::string& path, std::uint16_t mode, const char* what) {
            try {
                TFileStream stream(path, mode);
                failures += std::string(what) + ": opened; ";
            } catch (const EStreamError& error) {
                if (error.code() != std::errc::permission_denied)
                    failures += std::string(what) + ": " + error.what() + "; ";
                if (std::string(error.what()).find("Permission denied") == std::string::npos)
                    failures += std::string(what) + " message: " + error.what() + "; ";
            }
        };
        expectRefused(dir / "own/readonly.bin", fmCreate, "replace read-only file");
        expectRefused(dir / "locked/new.bin", fmCreate, "create in read-only directory");
        {
            // No temporary file can go beside it, but the file itself may be
            // written: it is, in place, and cut to the new length.
            TFileStream inPlace(dir / "locked/boot.bin", fmCreate);
            if (!inPlace.ReplacesInPlace()) failures += "writable file in read-only directory: not in place; ";
            inPlace.Preallocate(64);
            inPlace.Write("ab", 2);
            inPlace.Commit();
        }
        {
            // Emptied as it opens: an upload cut short leaves only what it
            // wrote, never new bytes followed by old ones.
            TFileStream aborted(dir / "locked/aborted.bin", fmCreate);
            aborted.Write(std::string(196'608, 'n').data(), 196'608);
        }
        expectRefused(dir / "own/secret.bin", kRead, "read unreadable file");
        TFileStream allowed(dir / "own/new.bin", fmCreate);  // the user's own directory
        allowed.Commit();
        return failures;
    });
    EXPECT_EQ(readAll(dir / "own/readonly.bin"), "keep me");
    EXPECT_EQ(readAll(dir / "locked/boot.bin"), "ab");
    EXPECT_EQ(readAll(dir / "locked/aborted.bin"), std::string(196'608, 'n'));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"locked", "own"}));
}

// ---- a full disk --------------------------------------------------------------

TEST(toolkit_FileStreamDiskFull, NoSpaceComesThroughAsItsOwnCode) {
    TempDir dir;
    runInChild([&]() -> std::string {
        // A 64 KiB tmpfs in a mount namespace of the child's own: full after a
        // few blocks, gone when the child exits.
        if (auto mounted = mountPrivateTmpfs(dir.path().string(), "size=64k"); !mounted.empty())
            return mounted;
        // Written after the mount, so the old file and the staged one share the small file system.
        // A file written earlier would be hidden beneath it.
        writeAll(dir / "boot.bin", "old content");
        std::string failures;
        {
            TFileStream stream(dir / "boot.bin", fmCreate);
            try {
                stream.Preallocate(1 << 20);
                failures += "preallocating 1 MiB on 64 KiB succeeded; ";
            } catch (const EWriteError& error) {
                if (error.code() != std::errc::no_space_on_device) failures += std::string(error.what()) + "; ";
            }
            try {
                // The failed reservation must leave the stream usable, since the same one is now
                // written to. 1024 blocks of 512 bytes make 512 KiB, eight times what the file
                // system holds.
                const std::string block(512, 'z');
                for (int i = 0; i < 1024; ++i) stream.Write(block.data(), 512);
                failures += "512 KiB written to 64 KiB; ";
            } catch (const EWriteError& error) {
                if (error.code() != std::errc::no_space_on_device) failures += std::string(error.what()) + "; ";
                // The message names the target the caller asked for, although the write that
                // failed went to the staged file.
                const std::string expected =
                    "Cannot write to file \"" + (dir / "boot.bin") + "\": No space left on device";
                if (error.what() != expected) failures += std::string("message: ") + error.what() + "; ";
            }
        }
        // The failed upload is gone and the old file untouched.
        if (dir.entries() != std::vector<std::string>{"boot.bin"}) failures += "staged file left behind; ";
        if (readAll(dir / "boot.bin") != "old content") failures += "old content lost; ";
        return failures;
    });
}

}  // namespace
