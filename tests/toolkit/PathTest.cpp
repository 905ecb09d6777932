#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "toolkit/share/Share.h"
#include "toolkit/rtl/WinPath.h"

namespace {

// The path Resolve makes of a name, std::nullopt when it refuses the name.
std::optional<String> resolvedPath(const Share& share, const String& name) {
    const ShareName resolved = share.Resolve(name);
    return resolved ? std::optional<String>(resolved.Path()) : std::nullopt;
}

struct Mapped {
    const char* windows;
    const char* home;
    std::optional<String> native;
};

TEST(toolkit_NativePath, MapsWindowsFormsWithAnInjectedHome) {
    const std::optional<String> none;
    const Mapped rows[] = {
        // Drive C: is the home directory, in either case and with either separator.
        {"C:\\TFTP-Root", "/home/op", "/home/op/TFTP-Root"},
        {"C:\\TFTP-ROOT", "/home/op", "/home/op/TFTP-ROOT"},
        {"c:\\TFTP-Root\\boot.bin", "/home/op", "/home/op/TFTP-Root/boot.bin"},
        {"C:/TFTP-Root/sub/boot.bin", "/home/op", "/home/op/TFTP-Root/sub/boot.bin"},
        {"C:\\TFTP-Root\\sub/boot.bin", "/home/op", "/home/op/TFTP-Root/sub/boot.bin"},
        {"C:\\", "/home/op", "/home/op/"},
        {"C:", "/home/op", "/home/op"},
        {"C:dir", "/home/op", "/home/op/dir"},
        // Doubled separators, as a share ending in a backslash yields, are kept.
        {"C:\\TFTP-Root\\\\boot.bin", "/home/op", "/home/op/TFTP-Root//boot.bin"},
        {"C:\\x", "/home/op/", "/home/op/x"},
        {"C:\\x", "/", "/x"},
        {"C:", "/", "/"},
        // No home in the user database: drive C: does not exist either.
        {"C:\\x", "", none},
        // Every other drive is missing.
        {"D:\\TFTP-Root", "/home/op", none},
        {"d:", "/home/op", none},
        {"Z:/x", "/home/op", none},
        {"a:b", "/home/op", none},
        // Native absolute paths stand; their backslashes are separators.
        {"/srv/tftp", "/home/op", "/srv/tftp"},
        {"/srv/tftp\\boot.bin", "/home/op", "/srv/tftp/boot.bin"},
        {"\\srv\\tftp", "/home/op", "/srv/tftp"},
        // Relative paths stay relative to the working directory.
        {"TFTP-Root", "/home/op", "TFTP-Root"},
        {"share\\boot.bin", "/home/op", "share/boot.bin"},
        {"1:\\x", "/home/op", "1:/x"},
        {"", "/home/op", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << '"' << row.windows << "\" home \"" << row.home << '"');
        EXPECT_EQ(NativePath(row.windows, row.home), row.native);
    }
}

#ifndef _WIN32
// On Windows the one-argument form is the identity: Windows paths are native.
TEST(toolkit_NativePath, DefaultHomeComesFromTheUserDatabase) {
    const String home = UserHomeDirectory();
    if (home.empty()) GTEST_SKIP() << "this user has no entry in the user database";
    EXPECT_EQ(home.front(), '/');
    EXPECT_EQ(NativePath("C:\\TFTP-Root"), NativePath("C:\\TFTP-Root", home));
}
#endif

TEST(toolkit_ShareResolve, RefusesNamesThatLeaveTheShare) {
    const char* hostile[] = {
        "../x",        "..\\x",          "a/../b",     "a\\..\\b",     "..",         "a/..",
        "a\\..",       "../",            "sub/../../x", "C:x",          "C:\\x",      "c:/windows",
        "a:b",         "boot.bin:stream", ":",         "sub/..\\x",    "x/..",       "./..",
        // A leading separator is the share's root, so a climb from there is
        // a climb out of the share, and a drive or a stream stays one.
        "/../x",       "\\..\\x",        "//..",       "\\\\..\\x",      "/sub/../../x", "/..",
        "/C:/x",       "\\C:\\x",        "/boot.bin:stream", "\\\\server\\share\\..\\x",
    };
    const Share share("C:\\TFTP-Root");
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_EQ(resolvedPath(share, name), std::nullopt);
    }
    // The NUL that ends a TFTP name cannot be inside one; a name that carries
    // one anyway must not pass with a different meaning for the system.
    EXPECT_EQ(resolvedPath(share, String("boot.bin\0/../x", 14)), std::nullopt);
}

// The reason is a value, for the log; the first rule that a name breaks
// names it.
TEST(toolkit_ShareResolve, SaysWhyANameIsRefused) {
    const std::optional<ShareRefusal> fine;
    const struct {
        String name;
        std::optional<ShareRefusal> refusal;
    } rows[] = {
        {"../x", ShareRefusal::ParentComponent},
        {"/sub/..", ShareRefusal::ParentComponent},
        {"C:\\x", ShareRefusal::DriveOrStream},
        {"boot.bin:stream", ShareRefusal::DriveOrStream},
        {String("a\0b", 3), ShareRefusal::NulCharacter},
        {"boot.bin", fine},
        {"/grub/normal.mod", fine},
        // The shape of the platform's temporary files in the last component:
        // a client may neither plant nor fetch one.
#ifndef _WIN32
        {".boot.bin.0123456789abcdef.part", ShareRefusal::TemporaryName},
        {"sub/.k.img.0123456789abcdef.part", ShareRefusal::TemporaryName},
        {".boot.bin.part", fine},
        {".boot.bin.0123456789abcdef.part/x", fine},
#else
        {"sub/~boot.bin.1a2b-3.tftp-part", ShareRefusal::TemporaryName},
        {"~boot.bin.tftp-part", fine},
        {"... /x", ShareRefusal::ParentComponent},
        {"sub/COM1.txt", ShareRefusal::Device},
#endif
    };
    const Share share("C:\\TFTP-Root");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(share.Resolve(row.name).Refusal(), row.refusal);
        EXPECT_EQ(resolvedPath(share, row.name).has_value(), !row.refusal.has_value());
    }
}

// On Windows the share and the name are joined as text with a backslash; on
// Linux the path is written as the system reads it: the share's native form
// ("~" below is the user's home, drive C:), a slash, and the name with its
// backslashes as slashes. Nothing else is trimmed or normalised.
TEST(toolkit_ShareResolve, JoinsOtherNamesAsThePlatformWritesPaths) {
    struct Joined {
        const char* share;
        const char* name;
        const char* windows;
        const char* posix;
    };
    const Joined rows[] = {
        {"C:\\TFTP-Root", "boot.bin", "C:\\TFTP-Root\\boot.bin", "~/TFTP-Root/boot.bin"},
        {"C:\\TFTP-Root", "sub/boot.bin", "C:\\TFTP-Root\\sub/boot.bin", "~/TFTP-Root/sub/boot.bin"},
        {"C:\\TFTP-Root", "sub\\boot.bin", "C:\\TFTP-Root\\sub\\boot.bin", "~/TFTP-Root/sub/boot.bin"},
        {"C:\\TFTP-Root", "a..b", "C:\\TFTP-Root\\a..b", "~/TFTP-Root/a..b"},
        {"C:\\TFTP-Root", "..a", "C:\\TFTP-Root\\..a", "~/TFTP-Root/..a"},
        {"C:\\TFTP-Root", "a..", "C:\\TFTP-Root\\a..", "~/TFTP-Root/a.."},
        {"C:\\TFTP-Root", ".hidden", "C:\\TFTP-Root\\.hidden", "~/TFTP-Root/.hidden"},
        {"C:\\TFTP-Root", "./boot.bin", "C:\\TFTP-Root\\./boot.bin", "~/TFTP-Root/./boot.bin"},
        {"C:\\TFTP-Root", "sub//boot.bin", "C:\\TFTP-Root\\sub//boot.bin", "~/TFTP-Root/sub//boot.bin"},
        {"C:\\TFTP-Root", " boot.bin ", "C:\\TFTP-Root\\ boot.bin ", "~/TFTP-Root/ boot.bin "},
        {"C:\\TFTP-Root\\", "boot.bin", "C:\\TFTP-Root\\\\boot.bin", "~/TFTP-Root//boot.bin"},
        {"/srv/tftp", "pxelinux.0", "/srv/tftp\\pxelinux.0", "/srv/tftp/pxelinux.0"},
        {"/srv/tftp", "pxelinux.cfg/default", "/srv/tftp\\pxelinux.cfg/default", "/srv/tftp/pxelinux.cfg/default"},
        {"", "boot.bin", "\\boot.bin", "/boot.bin"},
        // A leading separator, any number and either kind, is the share's
        // root (GRUB asks for "/grub/x86_64-efi/normal.mod").
        {"C:\\TFTP-Root", "/grub/x86_64-efi/normal.mod", "C:\\TFTP-Root\\grub/x86_64-efi/normal.mod",
         "~/TFTP-Root/grub/x86_64-efi/normal.mod"},
        {"C:\\TFTP-Root", "\\vmlinuz", "C:\\TFTP-Root\\vmlinuz", "~/TFTP-Root/vmlinuz"},
        {"C:\\TFTP-Root", "//x", "C:\\TFTP-Root\\x", "~/TFTP-Root/x"},
        {"C:\\TFTP-Root", "\\\\server\\share\\x", "C:\\TFTP-Root\\server\\share\\x", "~/TFTP-Root/server/share/x"},
        {"C:\\TFTP-Root", "/etc/passwd", "C:\\TFTP-Root\\etc/passwd", "~/TFTP-Root/etc/passwd"},
        {"C:\\TFTP-Root", "/a/./b", "C:\\TFTP-Root\\a/./b", "~/TFTP-Root/a/./b"},
        // A drive that does not exist here stays as typed.
        {"D:\\tftp", "boot.bin", "D:\\tftp\\boot.bin", "D:\\tftp/boot.bin"},
#ifndef _WIN32
        // Plain file names here; Win32 would read them as ".." and a device.
        {"C:\\TFTP-Root", "...", "", "~/TFTP-Root/..."},
        {"C:\\TFTP-Root", "nul.txt", "", "~/TFTP-Root/nul.txt"},
#endif
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.share << " + " << row.name);
#ifdef _WIN32
        const String full = row.windows;
#else
        String full = row.posix;
        if (full.front() == '~') full = UserHomeDirectory() + full.substr(1);
#endif
        EXPECT_EQ(resolvedPath(Share(row.share), row.name), std::optional<String>(full));
    }
}

TEST(toolkit_IsUnsafeWindowsComponent, FindsClimbsAndDevicesThatWin32PathHandlingMakes) {
    struct Row {
        const char* component;
        bool unsafe;
    };
    const Row rows[] = {
        {"...", true},     {".. ", true},      {". .", true},      {"....", true},   {"nul", true},
        {"NUL", true},     {"nul.txt", true},  {"Con", true},      {"aux.bin", true}, {"prn", true},
        {"COM1", true},    {"lpt9.x", true},   {"CONOUT$", true},  {"nul .txt", true},
        {".", false},      {"..a", false},     {"a..", false},     {"boot.bin", false}, {"null", false},
        // Digit zero and the superscripts one to three (code page 1252) are
        // devices to Win32 as well.
        {"COM0", true},    {"lpt0.bin", true}, {"COM\xB9", true},  {"com\xB2.txt", true}, {"LPT\xB3", true},
        {"lpt\xB9 .x", true},
        {"COM10", false},  {"COM\xB4", false}, {"LPT\xB0", false}, {"COM", false},    {"COMx", false},
        {"console", false}, {"", false},       {"nul_x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.component);
        EXPECT_EQ(IsUnsafeWindowsComponent(row.component), row.unsafe);
    }
}

#ifdef _WIN32
TEST(toolkit_ShareResolve, RefusesWin32ClimbsAndDevices) {
    for (const char* name : {"...", "sub/... /x", ".. \\x", "nul", "sub\\COM1.txt", "CON", "COM0", "sub/lpt\xB9.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(resolvedPath(Share("C:\\TFTP-Root"), name), std::nullopt);
    }
}
#endif

// Only names resolved into the share are looked up; anything else counts as
// existing, so that its refusal cannot tell a client what lies outside.
TEST(toolkit_ShareFileExists, LooksUpOnlyNamesResolvedIntoTheShare) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("share-exists-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "boot.bin") << "x";
#ifndef _WIN32
    fs::create_symlink("boot.bin", dir / "inside-link");
    fs::create_symlink("/etc/passwd", dir / "outside-link");
    fs::create_directory_symlink("/etc", dir / "outside-dir");
    fs::create_symlink("/nonexistent-" + dir.filename().string(), dir / "dangling-outside");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    // Made by a user, leading out to a file root owns: refused, so it counts
    // as existing whatever is there.
    fs::create_symlink("/etc/passwd", dir / "nobody-link");
    fs::create_symlink("/nonexistent-" + dir.filename().string(), dir / "nobody-dangling");
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(lchown((dir / "nobody-link").c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((dir / "nobody-dangling").c_str(), 65534, 65534), 0);
    }
#endif
    const Share share(dir.string());
    const struct {
        String requested;
        String handled;  // empty: as Resolve makes it from requested
        bool exists;
    } rows[] = {
        {"boot.bin", "", true},
        {"missing.bin", "", false},
        {"sub\\missing.bin", "", false},
        {"sub", "", true},
        // Read from the share's root, a leading separator finds the same files.
        {"/boot.bin", "", true},
        {"\\sub\\missing.bin", "", false},
#ifndef _WIN32
        // Links are followed inside the share, and out of it when the
        // test's user made them and owns what they point at (root, in CI):
        // then a missing file is missing.
        {"inside-link", "", true},
        {"outside-link", "", true},
        {"outside-dir/missing.bin", "", !asRoot},
        {"dangling-outside", "", !asRoot},
        {"loop-a", "", true},
        // A link the rule refuses counts as existing whether its target
        // does or not.
        {"nobody-link", "", true},
        {"nobody-dangling", "", true},
#endif
        // Refused by the path rules: reported as existing, wherever they point.
        {"../" + dir.filename().string() + "-missing.bin", "../" + dir.filename().string() + "-missing.bin", true},
        {"sub/../../nothing-here", "sub/../../nothing-here", true},
        {".x.0123456789abcdef.part", ".x.0123456789abcdef.part", true},
        // A handled name that Resolve did not make from the request.
        {"missing.bin", dir.string() + "-other\\missing.bin", true},
        {"missing.bin", "C:\\nowhere\\missing.bin", true},
        {"missing.bin", "missing.bin", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.requested);
        const String handled = row.handled.empty() ? share.Resolve(row.requested).Path() : row.handled;
        EXPECT_EQ(share.FileExists(row.requested, handled), row.exists);
    }
    fs::remove_all(dir);
}

}  // namespace
