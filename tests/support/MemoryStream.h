#pragma once
// The in-memory stream every suite serves and stores through, with a ledger
// that counts how often streams were made, released and committed, and
// faults injected on command (a full disk, an I/O error, a foreign
// exception), so a test can see that the engine releases what it is given
// and turns every failure into the right ERROR.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "toolkit/rtl/Stream.h"
#include "toolkit/rtl/SysUtils.h"

namespace tests {

/// What happened to the streams of a test. Any thread.
struct Ledger {
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> commits{0};
    std::mutex mutex;  ///< guards the two records below
    std::vector<std::string> committedData;  ///< uploads' bytes at Commit, in commit order
    std::map<std::string, std::string> stored;  ///< stream name -> bytes at its last Commit
};

/// How a stream misbehaves on command.
struct Fault {
    std::int64_t failAfterBytes = -1;  ///< Read/Write raise once this many bytes have passed
    std::error_code code;  ///< the reason carried (ENOSPC, EIO...)
    bool foreign = false;  ///< raise a std::runtime_error instead of EStreamError
    int failAtCall = -1;  ///< this call of Read, Write, Commit or Preallocate (counted from 0) raises
};

/// A stream over a string. Called on whichever thread the engine uses it on;
/// the ledger may be read from any thread.
class MemoryStream : public TStream {
public:
    /// Any thread. name labels the stream in the ledger and in fault messages.
    explicit MemoryStream(std::string data = {}, std::shared_ptr<Ledger> ledger = nullptr, std::string name = {},
                          Fault fault = {})
        : data_(std::move(data)), name_(std::move(name)), ledger_(std::move(ledger)), fault_(fault) {
        if (ledger_) ++ledger_->created;
    }
    ~MemoryStream() override {
        if (ledger_) ++ledger_->released;
    }

    std::int64_t Read(void* buffer, std::int64_t count) override {
        ++reads;
        countCall(false);
        check(count, false);
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(data_.size()) - pos_);
        if (n <= 0) return 0;
        std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        countCall(true);
        if (failWriteAfter >= 0 && static_cast<std::int64_t>(data_.size()) + count > failWriteAfter)
            throw EWriteError("disk is full", std::make_error_code(std::errc::no_space_on_device));
        check(count, true);
        data_.replace(static_cast<std::size_t>(pos_), static_cast<std::size_t>(count), static_cast<const char*>(buffer),
                      static_cast<std::size_t>(count));
        pos_ += count;
        return count;
    }
    std::int64_t Size() override { return knownSize ? static_cast<std::int64_t>(data_.size()) : -1; }
    std::int64_t Position() override { return pos_; }
    void Seek(std::int64_t position) override { pos_ = position; }
    void Commit() override {
        countCall(true);
        committed = true;
        if (ledger_) {
            ++ledger_->commits;
            std::lock_guard lock(ledger_->mutex);
            ledger_->committedData.push_back(data_);
            ledger_->stored[name_] = data_;
        }
    }
    void Preallocate(std::int64_t size) override {
        countCall(true);
        preallocated = size;
        if (capacity >= 0 && size > capacity)
            throw EWriteError("not enough space", std::make_error_code(std::errc::no_space_on_device));
    }

    std::int64_t SpaceAvailable() override { return capacity; }

    /// The bytes as they stand. The stream's thread.
    const std::string& data() const { return data_; }

    std::int64_t failWriteAfter = -1;  ///< Write raises ENOSPC once the data would pass this many bytes
    std::int64_t capacity = -1;  ///< Preallocate raises ENOSPC above this; SpaceAvailable tells it
    std::int64_t preallocated = -1;  ///< the last Preallocate's size
    bool committed = false;
    bool faulted = false;  ///< the fault was raised
    bool knownSize = true;  ///< false: Size() says -1, as a pipe's would
    int reads = 0;  ///< Read calls so far

private:
    void countCall(bool writing) {
        if (calls_++ == fault_.failAtCall) raise(writing);
    }
    void check(std::int64_t count, bool writing) {
        if (fault_.failAfterBytes < 0 || passed_ + count <= fault_.failAfterBytes) {
            passed_ += count;
            return;
        }
        raise(writing);
    }
    [[noreturn]] void raise(bool writing) {
        faulted = true;
        if (fault_.foreign) throw std::runtime_error("the storage backend went away");
        if (writing) throw EWriteError("Cannot write \"" + name_ + "\": " + fault_.code.message(), fault_.code);
        throw EReadError("Cannot read \"" + name_ + "\": " + fault_.code.message(), fault_.code);
    }

    std::string data_;
    std::string name_;
    std::shared_ptr<Ledger> ledger_;
    Fault fault_;
    std::int64_t pos_ = 0;
    std::int64_t passed_ = 0;
    int calls_ = 0;
};

}  // namespace tests
