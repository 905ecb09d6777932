#include "toolkit/gui/StdCtrls.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "toolkit/gui/Forms.h"
#include "toolkit/gui/GuiBackend.h"

String TLabel::Caption() const { return Peer().Text(); }
void TLabel::SetCaption(const String& caption) { Peer().SetText(caption); }

String TEdit::Text() const { return Peer().Text(); }
void TEdit::SetText(const String& text) { Peer().SetText(text); }

TButton::TButton(TComponent* owner, gui::ControlPeer& peer) : TControl(owner, peer) {
    Peer().SetOnClick([this] { Application->Dispatch(this, [this] { Click(); }); });
}

TButton::~TButton() {
    // The peer outlives this object; a late click must not reach it.
    Peer().SetOnClick(nullptr);
}

String TButton::Caption() const { return Peer().Text(); }
void TButton::SetCaption(const String& caption) { Peer().SetText(caption); }
bool TButton::Default() const { return Peer().IsDefault(); }

void TButton::Click() {
    if (OnClick) OnClick(this);
}

// The memo's line list. Lines added from any thread wait in pending_ under a
// mutex held only for a push or a swap, so no caller ever waits for the window
// thread; one posted call per batch moves them into lines_ and the control.
// lines_ and the control are touched on the window thread only.
class TMemo::MemoLines : public TStrings, public std::enable_shared_from_this<MemoLines> {
public:
    MemoLines(gui::ControlPeer& peer) : peer_(&peer), lines_(peer.InitialLines()) {}

    void Detach() {
        flush();
        peer_ = nullptr;
    }

    void Add(const String& line) override {
        bool post;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(line);
            post = !posted_;
            posted_ = true;
        }
        if (post) postBatch();
    }

    int Count() const override {
        flush();
        return static_cast<int>(lines_.size());
    }

    String Strings(int index) const override {
        flush();
        if (index < 0 || static_cast<std::size_t>(index) >= lines_.size())
            throw Exception("List index out of bounds (" + std::to_string(index) + ")");
        return lines_[static_cast<std::size_t>(index)];
    }

    String Text() const override {
        flush();
#ifdef _WIN32
        constexpr const char* kLineBreak = "\r\n";
#else
        constexpr const char* kLineBreak = "\n";
#endif
        String text;
        for (const auto& line : lines_) text += line + kLineBreak;
        return text;
    }

    void SetText(const String& text) override {
        // Lines still pending were added before this call: they belong to the
        // text being replaced, so they are moved in (and dropped) first.
        flush();
        lines_ = SplitLines(text);
        if (peer_ != nullptr) peer_->SetLines(lines_);
    }

    /// Moves every pending line in. Window thread.
    void flush() const { moveIn(std::numeric_limits<std::size_t>::max()); }

private:
    // Lines a posted call moves in at most; the rest goes in the next call, so
    // a flood cannot hold the window thread in one long append while input
    // and painting wait.
    static constexpr std::size_t kBatchLimit = 2000;

    void postBatch() {
        // A weak reference: the memo may be gone when the call runs.
        gui::GetBackend().Post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                if (self->moveIn(kBatchLimit)) self->postBatch();
            }
        });
    }

    // Moves up to limit pending lines in; returns whether a posted call is
    // still needed for the rest.
    bool moveIn(std::size_t limit) const {
        std::vector<String> batch;
        bool more;
        {
            std::lock_guard lock(mutex_);
            const std::size_t n = std::min(limit, pending_.size());
            batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
            pending_.erase(pending_.begin(), pending_.begin() + n);
            more = !pending_.empty();
            // With lines left the posted call posts itself again, and Add
            // need not; otherwise the next Add posts.
            if (!more) posted_ = false;
        }
        if (!batch.empty()) {
            lines_.insert(lines_.end(), batch.begin(), batch.end());
            if (peer_ != nullptr) peer_->AppendLines(batch);
        }
        return more;
    }

    // The list is logically the lines added so far; moving pending lines into
    // place is not a change a reader can see, hence mutable.
    gui::ControlPeer* peer_;
    mutable std::vector<String> lines_;
    mutable std::mutex mutex_;
    mutable std::deque<String> pending_;
    mutable bool posted_ = false;
};

TMemo::TMemo(TComponent* owner, gui::ControlPeer& peer)
    : TControl(owner, peer), lines_(std::make_shared<MemoLines>(peer)) {}

TMemo::~TMemo() { lines_->Detach(); }

TStrings& TMemo::Lines() { return *lines_; }
bool TMemo::ReadOnly() const { return Peer().ReadOnly(); }
void TMemo::FlushLines() { lines_->flush(); }
