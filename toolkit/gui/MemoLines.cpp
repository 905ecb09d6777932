#include "toolkit/gui/MemoLines.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "toolkit/rtl/FreeMemory.h"

namespace gui {

namespace {

// "1234567" as "1,234,567".
String groupedNumber(std::uint64_t n) {
    String digits = std::to_string(n);
    String out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Room kept for the cut marker: "... (" and ")" around a count of up to 20
// digits with its commas, and " more bytes not shown".
constexpr std::size_t kCutMarkerRoom = 64;

// Lines dropped from the top since memory was last handed back, above which
// a batch hands it back: the allocator keeps freed memory for reuse
// otherwise, and a flood's worth of lines would stay with the process after
// "Clean log".
constexpr std::size_t kTrimAfterDroppedLines = 10'000;

// The fold line after `repeats` more copies of the line above it.
String repeatedLine(std::uint64_t repeats) {
    return "... repeated " + groupedNumber(repeats) + (repeats == 1 ? " time" : " times");
}

String droppedLine(std::uint64_t dropped) {
    return "... " + groupedNumber(dropped) + (dropped == 1 ? " line" : " lines") + " not logged: out of memory";
}

}  // namespace

String MemoLines::CapLine(const String& line, std::size_t maxBytes) {
    if (line.size() <= maxBytes) return line;
    std::size_t cut = maxBytes - kCutMarkerRoom;
    // An escape is at most six bytes ("\xFC", "\u202E"): one that starts
    // among the last five kept and ends past the cut moves the cut before it.
    for (std::size_t i = cut - 5; i < cut; ++i) {
        if (line[i] != '\\') continue;
        const std::size_t length = line[i + 1] == 'x' ? 4 : line[i + 1] == 'u' ? 6 : 1;
        if (i + length > cut) {
            cut = i;
            break;
        }
    }
#ifndef _WIN32
    // Not inside a UTF-8 sequence: the first byte left out is no
    // continuation byte (a sequence has at most three of them).
    for (int back = 0; back < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) --cut;
#endif
    return line.substr(0, cut) + "... (" + groupedNumber(line.size() - cut) + " more bytes not shown)";
}

MemoLines::MemoLines(LinesPeer& peer, std::vector<String> initial, MemoBounds bounds, PostCall post)
    : bounds_(bounds), post_(std::move(post)), peer_(&peer) {
    for (auto& line : initial) {
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
}

void MemoLines::Detach() {
    Flush();
    peer_ = nullptr;
}

void MemoLines::Add(const String& text) {
    bool post;
    try {
        // Cut here, on the caller's thread, so that what waits is bounded
        // as well as what is shown.
        String line = CapLine(text, bounds_.maxLineBytes);
        std::lock_guard lock(mutex_);
        // A flood of one line waits as one entry; of distinct lines, as
        // many as the list can keep: every entry makes at least one line
        // of its bytes, so older ones would leave the list at once anyway.
        if (!pending_.empty() && pending_.back().line == line) {
            ++pending_.back().copies;
        } else {
            pendingBytes_ += line.size();
            pending_.push_back(Pending{std::move(line), 0});
            while (pending_.size() > bounds_.maxLines || (pendingBytes_ > bounds_.maxBytes && pending_.size() > 1)) {
                pendingBytes_ -= pending_.front().line.size();
                pending_.pop_front();
            }
        }
        post = !posted_;
        posted_ = true;
    } catch (const std::bad_alloc&) {
        droppedLines_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (post) postBatch();
}

int MemoLines::Count() const {
    Flush();
    return static_cast<int>(lines_.size());
}

String MemoLines::Strings(int index) const {
    Flush();
    if (index < 0 || static_cast<std::size_t>(index) >= lines_.size())
        throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    return lines_[static_cast<std::size_t>(index)];
}

String MemoLines::Text() const {
    Flush();
#ifdef _WIN32
    constexpr const char* kLineBreak = "\r\n";
#else
    constexpr const char* kLineBreak = "\n";
#endif
    String text;
    for (const auto& line : lines_) text += line + kLineBreak;
    return text;
}

void MemoLines::SetText(const String& text) {
    // Lines still pending were added before this call: they belong to the
    // text being replaced, so they are moved in (and dropped) first.
    Flush();
    std::vector<String> split = SplitLines(text);
    // The newest lines that fit, as if they had been added one by one.
    std::size_t skip = split.size();
    std::size_t bytes = 0;
    while (skip > 0 && split.size() - skip < bounds_.maxLines) {
        String line = CapLine(split[skip - 1], bounds_.maxLineBytes);
        if (bytes + line.size() > bounds_.maxBytes && skip < split.size()) break;
        bytes += line.size();
        split[--skip].swap(line);
    }
    // A fresh deque: the old one's blocks go back to the allocator whole.
    std::deque<String> lines(std::make_move_iterator(split.begin() + static_cast<std::ptrdiff_t>(skip)),
                             std::make_move_iterator(split.end()));
    const bool big = lines_.size() > kTrimAfterDroppedLines || bytes_ > bounds_.maxBytes / 4;
    lines_.swap(lines);
    lines.clear();
    bytes_ = bytes;
    // The new text starts no run: its last line is not folded with the
    // next one added.
    lastAdded_.reset();
    repeats_ = 0;
    showPeer();
    if (big) ReleaseFreeMemory();
}

void MemoLines::Flush() const {
    moveIn(std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max());
}

void MemoLines::postBatch() {
    try {
        // A weak reference: the list may be gone when the call runs.
        post_([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                if (self->moveIn(self->bounds_.batchLines, self->bounds_.batchBytes)) self->postBatch();
            }
        });
    } catch (const std::bad_alloc&) {
        // No call is on its way: the next Add (or a read on the window
        // thread) moves the waiting lines in.
        std::lock_guard lock(mutex_);
        posted_ = false;
    }
}

// Moves up to limit pending lines in, of up to byteLimit bytes unless the
// first alone is more; returns whether a posted call is still needed for
// the rest.
bool MemoLines::moveIn(std::size_t limit, std::size_t byteLimit) const {
    std::vector<Pending> batch;
    bool more;
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        std::size_t bytes = 0;
        for (; n < std::min(limit, pending_.size()); ++n) {
            const std::size_t size = pending_[n].line.size();
            if (n > 0 && bytes + size > byteLimit) break;
            bytes += size;
        }
        pendingBytes_ -= bytes;
        try {
            batch.reserve(n);
            // Moving a line allocates nothing, so the batch is whole.
            std::move(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n),
                      std::back_inserter(batch));
        } catch (const std::bad_alloc&) {
            droppedLines_.fetch_add(n, std::memory_order_relaxed);
            batch.clear();
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        more = !pending_.empty();
        // With lines left the posted call posts itself again, and Add
        // need not; otherwise the next Add posts.
        if (!more) posted_ = false;
    }
    if (!batch.empty()) append(batch);
    return more;
}

// Appends the batch to the list, folding and capping, then shows the
// change. Window thread.
void MemoLines::append(std::vector<Pending>& batch) const {
    const std::size_t before = lines_.size();
    std::size_t firstChanged = before;  // index in the list before the batch
    std::size_t droppedFront = 0;
    std::size_t next = 0;
    try {
        // Lines lost earlier are said first, where they went missing.
        if (const std::uint64_t dropped = droppedLines_.exchange(0, std::memory_order_relaxed)) {
            try {
                pushLine(droppedLine(dropped), 0, firstChanged, droppedFront, false);
            } catch (const std::bad_alloc&) {
                droppedLines_.fetch_add(dropped, std::memory_order_relaxed);
                throw;
            }
        }
        for (; next < batch.size(); ++next)
            pushLine(std::move(batch[next].line), batch[next].copies, firstChanged, droppedFront, true);
    } catch (const std::bad_alloc&) {
        std::uint64_t lost = 0;
        for (std::size_t i = next; i < batch.size(); ++i) lost += 1 + batch[i].copies;
        droppedLines_.fetch_add(lost, std::memory_order_relaxed);
    }
    droppedSinceTrim_ += droppedFront;
    showChange(before, firstChanged, droppedFront);
    if (droppedSinceTrim_ > kTrimAfterDroppedLines) {
        droppedSinceTrim_ = 0;
        ReleaseFreeMemory();
    }
}

// One line and its copies into the list: a copy of the line added last
// only counts in the fold line below it. Keeps the list within maxLines.
void MemoLines::pushLine(String line, std::uint64_t copies, std::size_t& firstChanged, std::size_t& droppedFront,
                         bool foldable) const {
    if (foldable && lastAdded_ && *lastAdded_ == line) {
        addRepeats(1 + copies, firstChanged, droppedFront);
        return;
    }
    bytes_ += line.size();
    if (foldable) {
        std::optional<String> last(line);
        lines_.push_back(std::move(line));
        lastAdded_.swap(last);
    } else {
        lines_.push_back(std::move(line));
        lastAdded_.reset();
    }
    repeats_ = 0;
    keepWithinCap(droppedFront);
    if (copies > 0) addRepeats(copies, firstChanged, droppedFront);
}

// Counts n more copies of the last line in the fold line below it.
void MemoLines::addRepeats(std::uint64_t n, std::size_t& firstChanged, std::size_t& droppedFront) const {
    String fold = repeatedLine(repeats_ + n);
    bytes_ += fold.size();
    if (repeats_ == 0) {
        lines_.push_back(std::move(fold));
    } else {
        lines_.back().swap(fold);
        bytes_ -= fold.size();
        // Its index in the list as it was before the batch.
        firstChanged = std::min(firstChanged, lines_.size() - 1 + droppedFront);
    }
    repeats_ += n;
    keepWithinCap(droppedFront);
}

// Past maxBytes the oldest lines go down to three quarters of it at once: a
// control lays its whole text out again when its top goes, so that happens
// once for a quarter of the budget, not for every batch. The newest line
// stays whatever its size: the caps leave room for it.
void MemoLines::keepWithinCap(std::size_t& droppedFront) const {
    const std::size_t byteTarget = bytes_ > bounds_.maxBytes ? bounds_.maxBytes / 4 * 3 : bounds_.maxBytes;
    while (lines_.size() > bounds_.maxLines || (bytes_ > byteTarget && lines_.size() > 1)) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
        ++droppedFront;
    }
}

// Tells the control what changed since it showed `before` lines: the top
// droppedFront went, lines from firstChanged on were replaced or are new.
void MemoLines::showChange(std::size_t before, std::size_t firstChanged, std::size_t droppedFront) const {
    if (peer_ == nullptr) return;
    if (peerStale_) {
        showPeer();
        return;
    }
    if (droppedFront == 0 && firstChanged == before && lines_.size() == before) return;
    try {
        std::vector<String> tail;
        std::size_t dropFirst = droppedFront;
        std::size_t dropLast = before - firstChanged;
        std::size_t from = firstChanged - std::min(firstChanged, droppedFront);
        if (droppedFront > firstChanged) {
            // Even the changed lines scrolled out: the control starts over.
            dropFirst = before;
            dropLast = 0;
            from = 0;
        }
        tail.assign(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
        peer_->UpdateLines(dropFirst, dropLast, tail);
    } catch (const std::bad_alloc&) {
        // The control may show part of the change: it is shown whole once
        // memory allows.
        peerStale_ = true;
    }
}

void MemoLines::showPeer() const {
    if (peer_ == nullptr) return;
    try {
        peer_->SetLines(lines_);
        peerStale_ = false;
    } catch (const std::bad_alloc&) {
        peerStale_ = true;
    }
}

}  // namespace gui
