#pragma once
// The lines of a log: added from any thread, shown on the window thread,
// bounded and folded. Backend-neutral: it reaches the control through a
// LinesPeer and the window thread through a post function.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/Strings.h"
#include "toolkit/rtl/SysUtils.h"

namespace gui {

/// What a log keeps at most, and what one posted call moves in at most.
struct MemoBounds {
    std::size_t maxLines;      ///< lines kept
    std::size_t maxBytes;      ///< bytes of the lines kept, line breaks not counted
    std::size_t maxLineBytes;  ///< bytes a line keeps, its cut marker included; at least 128
    /// Lines and bytes of them one posted call moves in (one line at least):
    /// the rest goes in the next call, so a flood cannot hold the window
    /// thread in one long append while input and painting wait.
    std::size_t batchLines = 2000;
    std::size_t batchBytes = 64u << 10;  ///< see batchLines
};

/// A memo's list of lines. Lines added from any thread wait under a mutex held
/// only for a push or a swap, so no caller ever waits for the window thread;
/// one posted call per batch moves them into the list and the control. The
/// list and the control are touched on the window thread only.
///
/// Whatever sends datagrams can make lines, so the list is bounded: each line
/// is cut to maxLineBytes as it is added (CapLine), the list keeps the newest
/// lines within maxLines and maxBytes (past maxBytes the oldest leave down to
/// three quarters of it at once), and a run of identical lines is shown once,
/// followed by one line "... repeated N times". What waits for the window
/// thread is bounded the same way. A line that cannot be stored for want of
/// memory is dropped, never thrown to the caller or the loop; the next batch
/// that can be stored starts with "... N lines not logged: out of memory".
///
/// Made with std::make_shared: a posted call holds a weak reference, so it
/// may run after the list is gone.
class MemoLines : public TStrings, public std::enable_shared_from_this<MemoLines> {
public:
    /// Runs a call on the window thread soon, in the order posted, without
    /// waiting for it (Backend::Post); may throw std::bad_alloc. Any thread.
    using PostCall = std::function<void(std::function<void()>)>;

    /// A list showing initial in peer, whose every change goes through post.
    /// The initial lines are kept as they are. Window thread.
    MemoLines(LinesPeer& peer, std::vector<String> initial, MemoBounds bounds, PostCall post);

    /// Moves the waiting lines in and lets go of the peer: later changes
    /// reach the list only. Window thread; no other thread may still add.
    void Detach();

    /// Appends a line, cut and folded as above. Any thread; never waits for
    /// the window thread; lines from one thread keep their order.
    void Add(const String& text) override;
    /// Window thread; counts the lines still waiting too.
    int Count() const override;
    /// Window thread; raises Exception when index is out of range.
    String Strings(int index) const override;
    /// Every line followed by "\r\n" on Windows, "\n" elsewhere. Window thread.
    String Text() const override;
    /// Replaces the lines with the newest of text's that fit the bounds. Lines
    /// still waiting were added before the call: they are dropped with the
    /// text replaced. The new text starts no run. Window thread.
    void SetText(const String& text) override;

    /// Moves every waiting line in now, as the posted batches would. Window
    /// thread.
    void Flush() const;

    /// The line as the list stores it: line itself when it fits in maxBytes,
    /// else its head and "... (N more bytes not shown)". The cut never splits
    /// a UTF-8 sequence (outside Windows, where text is UTF-8) nor an escape
    /// such as "\xFC" or "\u202E". maxBytes is at least 128. Any thread.
    static String CapLine(const String& line, std::size_t maxBytes);

private:
    // A line waiting for the window thread, with the identical lines added
    // right after it.
    struct Pending {
        String line;
        std::uint64_t copies;
    };

    void postBatch();
    bool moveIn(std::size_t limit, std::size_t byteLimit) const;
    void append(std::vector<Pending>& batch) const;
    void pushLine(String line, std::uint64_t copies, std::size_t& firstChanged, std::size_t& droppedFront,
                  bool foldable) const;
    void addRepeats(std::uint64_t n, std::size_t& firstChanged, std::size_t& droppedFront) const;
    void keepWithinCap(std::size_t& droppedFront) const;
    void showChange(std::size_t before, std::size_t firstChanged, std::size_t droppedFront) const;
    void showPeer() const;

    const MemoBounds bounds_;
    const PostCall post_;
    // The list is logically the lines added so far; moving waiting lines into
    // place is not a change a reader can see, hence mutable.
    LinesPeer* peer_;
    mutable std::deque<String> lines_;
    mutable std::size_t bytes_ = 0;            ///< the bytes of lines_
    mutable std::optional<String> lastAdded_;  ///< the line a copy would fold into
    mutable std::uint64_t repeats_ = 0;        ///< copies folded into the last line
    mutable std::size_t droppedSinceTrim_ = 0;
    mutable bool peerStale_ = false;
    mutable std::mutex mutex_;
    mutable std::deque<Pending> pending_;
    mutable std::size_t pendingBytes_ = 0;  ///< the bytes of pending_'s lines, copies not counted
    mutable bool posted_ = false;
    mutable std::atomic<std::uint64_t> droppedLines_{0};  ///< any thread: lost to failed allocations
};

}  // namespace gui
