#pragma once
// In-memory streams for the engine's tests, with a ledger that counts how
// often each stream was released and whether uploads were committed.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tftp::test {

/// What happened to the streams of a test.
struct Ledger {
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> commits{0};
    std::mutex mutex;
    std::vector<std::string> committedData;  ///< uploads' bytes at Commit
};

class MemoryStream : public TStream {
public:
    explicit MemoryStream(std::string data = {}, std::shared_ptr<Ledger> ledger = nullptr)
        : data_(std::move(data)), ledger_(std::move(ledger)) {
        if (ledger_) ++ledger_->created;
    }
    ~MemoryStream() override {
        if (ledger_) ++ledger_->released;
    }

    std::int64_t Read(void* buffer, std::int64_t count) override {
        ++reads;
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data_.size()) - pos_);
        if (n <= 0) return 0;
        std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        if (failWriteAfter >= 0 && static_cast<std::int64_t>(data_.size()) + count > failWriteAfter)
            throw EWriteError("disk is full", std::make_error_code(std::errc::no_space_on_device));
        data_.replace(static_cast<std::size_t>(pos_), static_cast<std::size_t>(count),
                      static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        pos_ += count;
        return count;
    }
    std::int64_t Size() override { return knownSize ? static_cast<std::int64_t>(data_.size()) : -1; }
    std::int64_t Position() override { return pos_; }
    void Seek(std::int64_t position) override { pos_ = position; }
    void Commit() override {
        committed = true;
        if (ledger_) {
            ++ledger_->commits;
            std::lock_guard lock(ledger_->mutex);
            ledger_->committedData.push_back(data_);
        }
    }
    void Preallocate(std::int64_t size) override {
        preallocated = size;
        if (capacity >= 0 && size > capacity)
            throw EWriteError("not enough space", std::make_error_code(std::errc::no_space_on_device));
    }

    const std::string& data() const { return data_; }

    std::int64_t failWriteAfter = -1;  ///< Write raises ENOSPC past this many bytes
    std::int64_t capacity = -1;        ///< Preallocate raises ENOSPC above this
    std::int64_t preallocated = -1;
    bool committed = false;
    bool knownSize = true;
    int reads = 0;

private:
    std::string data_;
    std::int64_t pos_ = 0;
    std::shared_ptr<Ledger> ledger_;
};

/// Bytes 0..255 repeating, offset by seed, so a misplaced block shows.
inline std::string Pattern(std::size_t size, unsigned seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

}  // namespace tftp::test
