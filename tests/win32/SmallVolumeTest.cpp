// A full disk on Windows: TFileStream's writes and reservations on a volume
// that fills up report std::errc::no_space_on_device, which the engine turns
// into TFTP's "disk full", and leave nothing behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "toolkit/rtl/FileStream.h"

namespace {

// A volume that fills up: TFTP_SMALL_VOLUME names a directory on a small file
// system (small-volume.sh mounts one); without it the test is skipped.
TEST(win32_FileStreamWinSmallVolume, AFullDiskIsNoSpaceOnDeviceAndLeavesNothing) {
    char dir[MAX_PATH] = {};
    if (GetEnvironmentVariableA("TFTP_SMALL_VOLUME", dir, MAX_PATH) == 0)
        GTEST_SKIP() << "TFTP_SMALL_VOLUME names no small volume";
    const String target = String(dir) + "\\big.bin";

    // Writing past the end of the volume.
    {
        TFileStream out(target, fmCreate);
        const std::string block(64 * 1024, 'x');
        try {
            for (int i = 0; i < 64; ++i) out.Write(block.data(), static_cast<std::int64_t>(block.size()));
            ADD_FAILURE() << "4 MiB fitted on the small volume";
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.code().value() << " " << e.what();
        }
    }
    // Reserving more than it holds, as an upload that announced its size.
    {
        TFileStream out(target, fmCreate);
        try {
            out.Preallocate(std::int64_t{4} << 20);
            ADD_FAILURE() << "reserved 4 MiB on the small volume";
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.code().value() << " " << e.what();
        }
    }
    // Neither upload left a file or a staging file behind.
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((String(dir) + "\\*.*").c_str(), &found);
    int entries = 0;
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const String name = found.cFileName;
            if (name != "." && name != "..") ++entries;
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    EXPECT_EQ(entries, 0);
}

}  // namespace
