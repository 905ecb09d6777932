// A full disk met by real clients. A file size limit on this process
// (RLIMIT_FSIZE, writes past it fail with EFBIG) stands in for the disk: the
// engine and the file layer run here, the clients only read their files.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "tests/interop/InteropTest.h"

using namespace std::chrono_literals;

namespace {

// Sets the soft limit for the lifetime of the object; SIGXFSZ is ignored
// meanwhile so a write past the limit fails instead of killing the process.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~TFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

constexpr rlim_t kRoom = 1 << 20;             // what "the disk" can take
constexpr std::size_t kTooLarge = 3 << 20;    // an upload that does not fit

struct TDiskFullRow {
    const char* label;
    const TClientProgram* client;
    const char* clientSays;   ///< in the client's output: it was told ERROR 3
    bool exitTells = true;    ///< a non-zero exit status reports the failure (tftp-hpa exits 0)
};
void PrintTo(const TDiskFullRow& row, std::ostream* os) { *os << row.label; }

// curl and busybox announce the size (tsize), so the engine can refuse before
// any data (RFC 2349); tftp-hpa does not, so the disk fills during the transfer.
const TDiskFullRow kDiskFullRows[] = {
    {"CurlAnnouncedSize", &kCurl, "curl: (70)"},
    {"BusyboxAnnouncedSize", &kBusyboxTftp, "(3)"},
    {"TftpHpaFillsDuringTransfer", &kTftpHpa, "Error code 3:", false},
};

class interop_DiskFull : public ::testing::TestWithParam<TDiskFullRow> {
protected:
    TShareServer server_;
};

TEST_P(interop_DiskFull, UploadIsRefusedWithError3AndNothingIsPublished)
{
    const TDiskFullRow& row = GetParam();
    std::string program;
    ASSERT_TRUE(LocateClient(*row.client, program));
    server_.Start();
    const auto source = server_.Local() / "big.bin";
    WriteRandomFile(source, kTooLarge, 3);
    const auto old = WriteRandomFile(server_.Share() / "big.bin", 1000, 4);

    TChildResult run;
    {
        TFileSizeLimit limit(kRoom);
        ASSERT_TRUE(limit.ok()) << "setrlimit(RLIMIT_FSIZE) failed";
        run = RunChild(row.client->transferArgv(program, "127.0.0.1", server_.Port(), true, "big.bin",
                                                source.string(), {}),
                       30s);
        // The limit stays until the engine is done with the file: the
        // completion event comes once the stream is gone.
        EXPECT_TRUE(server_.WaitForCompletions(1, 10s)) << server_.StatusText();
    }
    const std::string context = run.Describe() + server_.StatusText();
    if (std::getenv("INTEROP_SHOW_OUTPUT") != nullptr)
        std::cout << context << std::endl;
    EXPECT_TRUE(run.started && !run.timedOut) << context;
    if (row.exitTells) {
        EXPECT_FALSE(run.Succeeded()) << context;
    }
    EXPECT_NE(run.output.find(row.clientSays), std::string::npos) << context;
    auto completions = server_.Completions();
    ASSERT_EQ(completions.size(), 1u) << context;
    EXPECT_FALSE(completions[0].success) << context;
    // The old file of that name is untouched and no partial upload took its place.
    EXPECT_TRUE(HasContent(server_.Share() / "big.bin", old)) << context;
}

INSTANTIATE_TEST_SUITE_P(DiskFull, interop_DiskFull, ::testing::ValuesIn(kDiskFullRows),
                         [](const auto& row) { return std::string(row.param.label); });

} // namespace
