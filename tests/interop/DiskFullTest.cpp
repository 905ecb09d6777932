// A full disk met by real clients. A file size limit on this process
// (RLIMIT_FSIZE, writes past it fail with EFBIG) stands in for the disk: the
// engine and the file layer run here, the clients only read their files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "tests/interop/InteropTest.h"
#include "tftp/Receiver.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

// Sets the soft limit for the lifetime of the object; SIGXFSZ is ignored
// meanwhile so a write past the limit fails instead of killing the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

constexpr rlim_t kRoom = 1 << 20;  // what "the disk" can take
constexpr std::size_t kTooLarge = 3 << 20;  // an upload that does not fit

struct DiskFullRow {
    const char* label;
    const ClientProgram* client;
    const char* clientSays;  ///< in the client's output: it was told ERROR 3
    bool exitTells = true;  ///< a non-zero exit status reports the failure (tftp-hpa exits 0)
};
void PrintTo(const DiskFullRow& row, std::ostream* os) { *os << row.label; }

// curl and busybox announce the size (tsize), so the engine can refuse before
// any data (RFC 2349); tftp-hpa does not, so the disk fills during the transfer.
const DiskFullRow kDiskFullRows[] = {
    {"CurlAnnouncedSize", &kCurl, "curl: (70)"},
    {"BusyboxAnnouncedSize", &kBusyboxTftp, "(3)"},
    {"TftpHpaFillsDuringTransfer", &kTftpHpa, "Error code 3:", false},
};

class interop_DiskFull : public ::testing::TestWithParam<DiskFullRow> {
protected:
    ShareServer server_;
};

TEST_P(interop_DiskFull, UploadIsRefusedWithError3AndNothingIsPublished) {
    const DiskFullRow& row = GetParam();
    std::string program;
    ASSERT_TRUE(LocateClient(*row.client, program));
    server_.start();
    const auto source = server_.local() / "big.bin";
    WriteRandomFile(source, kTooLarge, 3);
    const auto old = WriteRandomFile(server_.share() / "big.bin", 1000, 4);

    ChildResult run;
    {
        FileSizeLimit limit(kRoom);
        ASSERT_TRUE(limit.ok()) << "setrlimit(RLIMIT_FSIZE) failed";
        run = RunChild(
            row.client->transferArgv(program, "127.0.0.1", server_.port(), true, "big.bin", source.string(), {}), 30s);
        // The limit stays until the engine is done with the file: the
        // completion event comes once the stream is gone.
        EXPECT_TRUE(server_.waitForCompletions(1, 10s)) << server_.statusText();
    }
    const std::string context = run.describe() + server_.statusText();
    if (std::getenv("INTEROP_SHOW_OUTPUT") != nullptr) std::cout << context << std::endl;
    EXPECT_TRUE(run.started && !run.timedOut) << context;
    if (row.exitTells) {
        EXPECT_FALSE(run.succeeded()) << context;
    }
    EXPECT_NE(run.output.find(row.clientSays), std::string::npos) << context;
    auto completions = server_.completions();
    ASSERT_EQ(completions.size(), 1u) << context;
    EXPECT_FALSE(completions[0].success) << context;
    // The old file of that name is untouched and no partial upload took its place.
    EXPECT_TRUE(HasContent(server_.share() / "big.bin", old)) << context;
}

INSTANTIATE_TEST_SUITE_P(DiskFull, interop_DiskFull, ::testing::ValuesIn(kDiskFullRows),
                         [](const auto& row) { return std::string(row.param.label); });

// One datagram client by hand, for a request that must stop half-way: a
// WRQ, the OACK, one DATA, then ERROR. POSIX sockets, the test's thread.
class RawUploader {
public:
    explicit RawUploader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        server_.sin_family = AF_INET;
        server_.sin_port = htons(port);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawUploader() { ::close(fd_); }
    RawUploader(const RawUploader&) = delete;
    RawUploader& operator=(const RawUploader&) = delete;

    /// Sends bytes to the server's port (the first time) or to the transfer's TID.
    void send(const std::string& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    /// Sends bytes and returns the answer's opcode and block (0 when none came).
    std::pair<int, int> exchange(const std::string& bytes) {
        send(bytes);
        char answer[1024];
        socklen_t size = sizeof server_;
        const auto n = ::recvfrom(fd_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&server_), &size);
        if (n < 4) return {0, 0};
        return {(static_cast<unsigned char>(answer[0]) << 8) | static_cast<unsigned char>(answer[1]),
                (static_cast<unsigned char>(answer[2]) << 8) | static_cast<unsigned char>(answer[3])};
    }

private:
    int fd_;
    sockaddr_in server_{};
};

// An upload that announces most of the share's free space and sends one
// block holds at most the reserve's step of disk, not the whole announced
// size; when it stops, its temporary file is gone and nothing is published.
// A file size limit of a few steps keeps a server that reserves it all from
// filling the disk: its reservation fails with ERROR 3 instead of ACK 1.
TEST(interop_DiskReserve, AnAnnouncementOfMostOfTheDiskReservesAStepAheadOfTheData) {
    ShareServer server;
    server.start();
    FileSizeLimit limit(4 * tftp::Receiver::kReserveStep);
    ASSERT_TRUE(limit.ok()) << "setrlimit(RLIMIT_FSIZE) failed";
    struct statvfs volume {};
    ASSERT_EQ(statvfs(server.share().c_str(), &volume), 0);
    const auto free = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    const std::int64_t announced = free / 10 * 8;
    if (announced < std::int64_t{64} << 20)
        GTEST_SKIP() << "the share's volume has " << free << " bytes free: too little to tell a step from the whole";

    RawUploader client(server.port());
    using namespace std::string_literals;
    const auto oack = client.exchange("\0\2most.bin\0octet\0tsize\0"s + std::to_string(announced) + "\0"s);
    ASSERT_EQ(oack.first, 6) << "no OACK for " << announced << " of " << free << " bytes free\n" << server.statusText();
    const auto ack = client.exchange("\0\3\0\1"s + std::string(512, 'x'));
    ASSERT_EQ(ack, std::make_pair(4, 1)) << server.statusText();

    std::int64_t held = -1;
    for (const auto& entry : std::filesystem::directory_iterator(server.share())) {
        struct stat status {};
        ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
        held = static_cast<std::int64_t>(status.st_blocks) * 512;
    }
    ASSERT_GE(held, 0) << "no staged file in the share";
    EXPECT_LE(held, static_cast<std::int64_t>(tftp::Receiver::kReserveStep) + (1 << 20))
        << "one block of an announced " << announced << " bytes holds " << held << " bytes";

    client.send("\0\5\0\0stopped\0"s);
    ASSERT_TRUE(server.waitForCompletions(1, 10s)) << server.statusText();
    EXPECT_TRUE(std::filesystem::is_empty(server.share())) << server.statusText();
}

}  // namespace
