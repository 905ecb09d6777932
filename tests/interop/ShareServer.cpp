#include "tests/interop/ShareServer.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/Pattern.h"
#include "toolkit/rtl/FileStream.h"
#include "toolkit/share/Share.h"
#include "toolkit/rtl/WinPath.h"

namespace tests {

namespace {

std::filesystem::path MakeTempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tftp-interop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

}  // namespace

// The file stream the program's handlers open, passed through unchanged but
// for one signal: the transfer has moved kProgressMark bytes, so a test can
// act in the middle of it without guessing at timing.
class ShareServer::WatchedStream : public TStream {
public:
    WatchedStream(std::unique_ptr<TStream> inner, ShareServer& owner) : inner_(std::move(inner)), owner_(owner) {}

    std::int64_t Read(void* buffer, std::int64_t count) override { return counted(inner_->Read(buffer, count)); }
    std::int64_t Write(const void* buffer, std::int64_t count) override { return counted(inner_->Write(buffer, count)); }
    std::int64_t Size() override { return inner_->Size(); }
    std::int64_t Position() override { return inner_->Position(); }
    void Seek(std::int64_t position) override { inner_->Seek(position); }
    void Commit() override { inner_->Commit(); }
    void Preallocate(std::int64_t size) override { inner_->Preallocate(size); }

private:
    std::int64_t counted(std::int64_t count) {
        moved_ += count;
        if (!signalled_ && moved_ >= kProgressMark) {
            signalled_ = true;
            owner_.transferUnderWay();
        }
        return count;
    }

    std::unique_ptr<TStream> inner_;
    ShareServer& owner_;
    std::int64_t moved_ = 0;
    bool signalled_ = false;
};

ShareServer::ShareServer()
    : root_(MakeTempRoot()), share_(root_ / "share"), shareRules_(share_.string()), local_(root_ / "local"),
      server_(std::make_unique<TTrivialFTPServer>(nullptr)) {
    std::filesystem::create_directory(share_);
    std::filesystem::create_directory(local_);
}

ShareServer::~ShareServer() {
    stop();
    server_.reset();
    std::error_code ignored;  // a leftover temp directory must not turn a passing test into a crash
    std::filesystem::remove_all(root_, ignored);
}

void ShareServer::start() {
    server_->Bindings().clear();
    server_->Bindings().push_back(TSocketBinding{});
    server_->SetDefaultPort(0);
    server_->SetThreadedEvent(true);

    server_->OnReadFile = [this](TObject*, String& fileName, const TPeerInfo&, bool& grant,
                                 std::unique_ptr<TStream>& stream,
                                 bool& freeOnComplete) { onAccess(false, fileName, grant, stream, freeOnComplete); };
    server_->OnWriteFile = [this](TObject*, String& fileName, const TPeerInfo&, bool& grant,
                                  std::unique_ptr<TStream>& stream,
                                  bool& freeOnComplete) { onAccess(true, fileName, grant, stream, freeOnComplete); };
    server_->OnTransferComplete = [this](TObject*, bool success, const TPeerInfo& peer, std::unique_ptr<TStream> stream,
                                         bool writeOperation) {
        Completion c{success, peer, writeOperation, stream != nullptr};
        stream.reset();  // the program's completion handler releases what it is handed
        {
            std::lock_guard lock(mutex_);
            completions_.push_back(c);
        }
        changed_.notify_all();
    };
    server_->OnStatus = [this](TObject*, int code, const String& text) {
        std::lock_guard lock(mutex_);
        status_.push_back(std::to_string(code) + " " + text);
    };
    server_->OnUDPRead = [this](TObject*, std::span<const std::uint8_t> data, const TSocketBinding&) {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(data.begin(), data.end());
    };

    // As the program decides ERROR 1 against ERROR 2 for a refusal: a name the
    // path rules refused counts as existing (access violation, so a client
    // cannot probe the disk outside the share); one inside is looked up
    // beneath the share.
    server_->FileExists = [this](const String& requested, const String& handled) {
        return shareRules_.FileExists(requested, handled);
    };

    server_->SetActive(true);
    auto ports = server_->BoundPorts();
    if (ports.size() != 1 || ports[0] == 0)
        throw std::runtime_error("the server reports " + std::to_string(ports.size()) +
                                 " bound ports, expected one non-zero port");
    port_ = ports[0];
}

void ShareServer::stop() {
    if (server_ && server_->Active()) server_->SetActive(false);
}

// As the program's handlers: refuse names that leave the share, hand the
// full path back in fileName (before opening, so a refusal carries it too and
// the engine can tell a missing file from an unreadable one), then open for
// reading with writers denied, or create or replace for writing and let the
// engine release the stream when the transfer ends. Whatever cannot be opened
// is refused.
void ShareServer::onAccess(bool write, String& fileName, bool& grant, std::unique_ptr<TStream>& stream,
                           bool& freeOnComplete) {
    Access access{write, fileName, false, {}};
    if (const ShareName name = shareRules_.Resolve(fileName)) {
        fileName = name.Path();
        try {
            const std::uint16_t mode = write ? fmCreate : (fmOpenRead | fmShareDenyWrite);
            stream = std::make_unique<WatchedStream>(shareRules_.Open(name, mode), *this);
            access.granted = true;
            if (write) freeOnComplete = true;
        } catch (const std::exception& e) {
            access.refusal = e.what();
        }
    } else {
        access.refusal = ShareRefusalText(*name.Refusal());
    }
    grant = access.granted;
    {
        std::lock_guard lock(mutex_);
        accesses_.push_back(access);
    }
    changed_.notify_all();
}

bool ShareServer::waitForCompletions(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return completions_.size() >= count; });
}

void ShareServer::transferUnderWay() {
    {
        std::lock_guard lock(mutex_);
        ++underWay_;
    }
    changed_.notify_all();
}

bool ShareServer::waitForTransfersUnderWay(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return underWay_ >= count; });
}

std::vector<Completion> ShareServer::completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
}

std::vector<Access> ShareServer::accesses() const {
    std::lock_guard lock(mutex_);
    return accesses_;
}

std::vector<String> ShareServer::statusLines() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<std::vector<std::uint8_t>> ShareServer::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

std::string ShareServer::statusText() const {
    std::string text = "server status lines:\n";
    for (const auto& line : statusLines()) text += "  " + line + "\n";
    return text;
}

std::vector<std::uint8_t> WriteRandomFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
    const std::string content = tests::Pattern(size, seed);
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    WriteFileBytes(path, bytes);
    return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

::testing::AssertionResult HasContent(const std::filesystem::path& path, const std::vector<std::uint8_t>& expected) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return ::testing::AssertionFailure() << path << " does not exist";
    std::vector<std::uint8_t> actual = ReadFileBytes(path);
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t common = std::min(actual.size(), expected.size());
    std::size_t at = 0;
    while (at < common && actual[at] == expected[at]) ++at;
    auto failure = ::testing::AssertionFailure();
    failure << path << " holds " << actual.size() << " bytes, expected " << expected.size();
    if (at < common)
        failure << "; first difference at offset " << at << " (block " << at / 512 << " at blksize 512): got 0x"
                << std::hex << int(actual[at]) << ", expected 0x" << int(expected[at]) << std::dec;
    else failure << "; the shorter is a prefix of the longer";
    return failure;
}

}  // namespace tests
