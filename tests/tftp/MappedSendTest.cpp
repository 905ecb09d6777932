// Downloads of real files, which the engine sends from a mapping of the file
// (Linux): served byte for byte at the sizes where blocks and pages meet, the
// same bytes again after loss, a file that shrinks under the mapping ending
// as a failed read (not a hang, not a short success), and the files that
// cannot be mapped served by reading them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/Client.h"
#include "tests/support/Engine.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/Pattern.h"
#include "tests/support/Relay.h"
#include "tftp/FileMapping.h"
#include "tftp/Packet.h"
#include "toolkit/rtl/FileStream.h"

using namespace tftp;
using namespace tests;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// A directory of its own, removed with the test.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "mapped-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
        return path / name;
    }
    fs::path path;
};

/// The engine serving the files of share as the program does: TFileStream
/// beneath it, opened to read with writers denied, released at the end.
void ServeFiles(Engine& h, const fs::path& share) {
    h.server.OnReadFile = [share](TObject*, String& name, const TPeerInfo&, bool& grant,
                                  std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        stream = std::make_unique<TFileStream>(share.string(), name, fmOpenRead | fmShareDenyWrite);
        grant = true;
        freeOnComplete = true;
    };
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SizeCase {
    const char* name;
    std::size_t size;
    std::uint16_t blksize;
    int windowsize;  ///< 1: lock-step, no option sent
};

}  // namespace

TEST(tftp_MappedSend, ServesEveryByteWhereBlocksAndPagesMeet) {
    const SizeCase cases[] = {
        {"empty (not mapped)", 0, 8192, 1},
        {"one block", 8192, 8192, 1},
        {"a block less one", 8191, 8192, 1},
        {"a block and one", 8193, 8192, 1},
        {"small blocks (not mapped)", 4096 * 4 * 25 + 17, 4096, 4},
        {"many windows", 8192 * 4 * 25 + 17, 8192, 4},
        {"many windows, whole blocks", 16384 * 8 * 12, 16384, 8},
        {"big blocks", 65464 * 7 + 5, 65464, 3},
    };
    TempDir dir;
    Engine h;
    ServeFiles(h, dir.path);
    h.start();
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = Pattern(c.size, c.size);
        const std::string name = "f" + std::to_string(done) + ".bin";
        dir.write(name, content);
        ClientOptions o;
        o.options = {{"blksize", std::to_string(c.blksize)}, {"tsize", "0"}};
        if (c.windowsize > 1) o.options.push_back({"windowsize", std::to_string(c.windowsize)});
        Client client(h.v4(), o);
        const auto r = client.get(name);
        ASSERT_FALSE(r.error) << r.error->message;
        EXPECT_TRUE(r.data == content) << r.failure << " got " << r.data.size() << " bytes of " << content.size();
        ASSERT_TRUE(h.waitCompletions(++done));
        EXPECT_TRUE(h.completionList().back().success);
    }
}

TEST(tftp_MappedSend, ResendsAfterLossCarryTheSameBytes) {
    TempDir dir;
    const std::string content = Pattern(8192 * 8 * 6 + 100, 7);
    dir.write("lossy.bin", content);
    Engine h(kLossTuning);
    ServeFiles(h, dir.path);
    h.start();
    // A block inside a window, the first of a later one, and the last are
    // lost once each: each goes again from the mapping.
    Relay relay(h.v4(), {{false, 3, 3, RelayAction::Drop},
                         {false, 3, 17, RelayAction::Drop},
                         {false, 3, 49, RelayAction::Drop}});
    ClientOptions o;
    o.options = {{"blksize", "8192"}, {"windowsize", "8"}};
    Client client(relay.endpoint(), o);
    const auto r = client.get("lossy.bin");
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(relay.rulesSpent(), 3) << relay.summary();
    EXPECT_TRUE(r.data == content) << r.failure << " got " << r.data.size() << " bytes";
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_TRUE(h.completionList().back().success);
}

namespace {

struct ShrinkCase {
    const char* name;
    std::uint16_t blksize;
    int windowsize;           ///< 1: lock-step
    std::size_t shrinkTo;     ///< the file's size once the first blocks arrived
};

}  // namespace

TEST(tftp_MappedSend, AFileThatShrinksWhileSentEndsAsAFailedRead) {
    const ShrinkCase cases[] = {
        // The next block lies in a page the truncation took away.
        {"lock-step, emptied", 8192, 1, 0},
        // The next window starts past the new end (a batch sent at once).
        {"windowed, cut short", 8192, 8, 1000},
    };
    // What a failed read of a stream tells the client.
    Engine memory;
    memory.files["unreadable"] = Pattern(100000, 1);
    memory.faults["unreadable"] = Fault{1024, std::make_error_code(std::errc::io_error)};
    memory.start();
    const auto readFailure = Client(memory.v4()).get("unreadable");
    ASSERT_TRUE(readFailure.error);

    TempDir dir;
    Engine h;
    ServeFiles(h, dir.path);
    h.start();
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("shrinks-") + std::to_string(done) + ".bin";
        // Far more than the copy path reads ahead, which would have ended
        // short and "successfully" at the new end.
        const auto path = dir.write(name, Pattern(4 << 20, done + 1));
        Client client(h.v4());
        Options options{{"blksize", std::to_string(c.blksize)}};
        if (c.windowsize > 1) options.push_back({"windowsize", std::to_string(c.windowsize)});
        client.sendRequest(1, name, options);
        asio::ip::udp::endpoint tid;
        auto first = client.receive(Scaled(5000ms), &tid);
        ASSERT_TRUE(first);
        ASSERT_EQ(OpcodeOf(*first), 6);  // OACK
        client.sendTo(AckBytes(0), tid);
        for (int k = 1; k <= c.windowsize; ++k) {
            auto d = client.receive(Scaled(5000ms));
            ASSERT_TRUE(d);
            ASSERT_EQ(OpcodeOf(*d), 3);
            ASSERT_EQ(Field16(*d), k);
        }
        fs::resize_file(path, c.shrinkTo);
        client.sendTo(AckBytes(static_cast<std::uint16_t>(c.windowsize)), tid);
        // Anything but an ERROR (a resend of what was sent) is skipped; the
        // ERROR comes at once, well before the retries would run out.
        std::optional<Bytes> answer;
        for (int k = 0; k < 64 && (!answer || OpcodeOf(*answer) != 5); ++k) answer = client.receive(Scaled(5000ms));
        ASSERT_TRUE(answer);
        ASSERT_EQ(OpcodeOf(*answer), 5) << "opcode " << OpcodeOf(*answer) << " block " << Field16(*answer);
        const std::string text(answer->begin() + 4, answer->end() - 1);
        EXPECT_EQ(Field16(*answer), readFailure.error->code);
        EXPECT_EQ(text, readFailure.error->message);
        ASSERT_TRUE(h.waitCompletions(++done));
        EXPECT_FALSE(h.completionList().back().success);
        EXPECT_TRUE(h.waitStatus(tsFailed, "shrank")) << h.statusText();
    }
}

TEST(tftp_MappedSend, FilesThatCannotBeMappedAreRead) {
    TempDir dir;
    const auto regular = dir.write("regular.bin", Pattern(10000, 3));
    dir.write("empty.bin", "");
    {
        TFileStream file(dir.path.string(), "regular.bin", fmOpenRead | fmShareDenyWrite);
        const auto m = FileMapping::Of(file, Mode::Octet);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.bytes().size, 10000u);
        file.Seek(5000);  // served from the stream's position on
        EXPECT_EQ(FileMapping::Of(file, Mode::Octet).bytes().size, 5000u);
        EXPECT_FALSE(FileMapping::Of(file, Mode::Netascii));
    }
    TFileStream empty(dir.path.string(), "empty.bin", fmOpenRead | fmShareDenyWrite);
    EXPECT_FALSE(FileMapping::Of(empty, Mode::Octet));
    TFileStream upload(dir.path.string(), "upload.bin", fmCreate);
    EXPECT_FALSE(FileMapping::Of(upload, Mode::Octet));
    MemoryStream memory("bytes", std::make_shared<Ledger>(), "memory", Fault{});
    EXPECT_FALSE(FileMapping::Of(memory, Mode::Octet));

    // A regular file whose file system refuses to map it (sysfs: ENODEV),
    // and which says it is larger than it reads: served as it reads.
    const fs::path sysfs = "/sys/kernel/mm/transparent_hugepage";
    if (!fs::exists(sysfs / "enabled")) GTEST_SKIP() << sysfs << " is not here to serve a file that cannot be mapped";
    TFileStream attribute(sysfs.string(), "enabled", fmOpenRead | fmShareDenyWrite);
    EXPECT_FALSE(FileMapping::Of(attribute, Mode::Octet));
    Engine h;
    ServeFiles(h, sysfs);
    h.start();
    ClientOptions o;
    o.options = {{"blksize", "8192"}};  // a block that would be sent from a mapping
    const auto r = Client(h.v4(), o).get("enabled");
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_EQ(r.data, ReadWhole(sysfs / "enabled"));
    ASSERT_TRUE(h.waitCompletions(1));
    EXPECT_TRUE(h.completionList().back().success);
}
