#pragma once
// The standard controls: label, single-line edit, push button, multi-line
// edit. Backend-neutral: no Qt or Win32 types here.
#include <cstddef>
#include <memory>

#include "toolkit/gui/Controls.h"
#include "toolkit/gui/Strings.h"

namespace gui {
class MemoLines;
}

/// A static text.
class TLabel : public TControl {
public:
    using TControl::TControl;
    /// The text shown. Window thread only.
    String Caption() const;
    /// Replaces the text shown (an auto-sized label grows to fit it). Window
    /// thread only.
    void SetCaption(const String& caption);
};

/// A single-line edit field.
class TEdit : public TControl {
public:
    using TControl::TControl;
    /// The field's text. Window thread only.
    String Text() const;
    /// Replaces the field's text, also while it is disabled. Window thread only.
    void SetText(const String& text);
};

/// A push button.
class TButton : public TControl {
public:
    /// Window thread only. The form that makes it routes the peer's clicks
    /// to Click through the message loop's handler guard.
    using TControl::TControl;

    /// The text on the button. Window thread only.
    String Caption() const;
    /// Replaces the text on the button. Window thread only.
    void SetCaption(const String& caption);
    /// The default button is clicked by Enter in any control of its form that
    /// does not use Enter itself. Window thread only.
    bool Default() const;

    /// Raised on the window thread when the operator clicks (or presses Enter
    /// with this as the default button). An exception it throws goes to the
    /// application's error box and the loop carries on. Set on the window thread.
    TNotifyEvent OnClick;

    /// Acts as a click: calls OnClick if set. Exceptions from OnClick
    /// propagate to the caller. Window thread only.
    void Click();

    /// Window thread only.
    ~TButton() override;
};

/// A multi-line edit field; here the program's log.
class TMemo : public TControl {
public:
    /// Window thread only.
    TMemo(TComponent* owner, gui::ControlPeer& peer);
    /// Window thread only; no other thread may still be adding lines.
    ~TMemo() override;

    /// The lines shown. Add may be called from any thread: it never waits for
    /// the window thread, each line arrives whole, lines from one thread keep
    /// their order, and lines are moved into the control in batches on the
    /// window thread. Count, Strings, Text and SetText are window thread only
    /// and see every line added before the call; lines still waiting when
    /// SetText is called belong to the text it replaces.
    ///
    /// The log is bounded: a line longer than kMaxLineBytes is cut, ending
    /// in "... (N more bytes not shown)"; the log keeps the newest lines
    /// within kMaxLines and kMaxBytes (older ones leave from the top); a line
    /// added again right after itself is not repeated but counted in one
    /// line below it, "... repeated N times" (N copies after the one shown).
    /// A line that cannot be stored for want of memory is dropped, never
    /// thrown to the caller or the message loop; the next batch that can be
    /// stored starts with "... N lines not logged: out of memory".
    TStrings& Lines();

    /// Bytes of text the log keeps at most (its lines' bytes, line breaks not
    /// counted); past it the oldest lines leave down to three quarters of it.
    /// The Win32 edit control lays its whole text out again when lines leave
    /// its top, which under a flood takes seconds for a megabyte, well
    /// before the megabytes a Qt text document handles at ease, so it is
    /// given less.
#ifdef _WIN32
    static constexpr std::size_t kMaxBytes = 256u << 10;
#else
    static constexpr std::size_t kMaxBytes = 4u << 20;
#endif
    /// Lines the log keeps at most: as many as its bytes hold of short
    /// lines.
#ifdef _WIN32
    static constexpr std::size_t kMaxLines = 10'000;
#else
    static constexpr std::size_t kMaxLines = 50'000;
#endif
    /// Bytes a line keeps at most, its cut marker included. Long enough for
    /// any line the program writes in full; a line from a flood of long
    /// requests stays one screenful.
    static constexpr std::size_t kMaxLineBytes = 2048;

    /// The line as the log stores it: line itself when it fits in
    /// kMaxLineBytes, else its head and the marker. The cut never splits a
    /// UTF-8 sequence (outside Windows, where text is UTF-8) nor an escape
    /// such as "\xFC" or "\u202E". Any thread.
    static String CapLine(const String& line);

    /// Whether the operator cannot type into it (scrolling still works).
    /// Window thread only.
    bool ReadOnly() const;

    /// Moves the lines added from other threads into the control now, as the
    /// posted batch would. Window thread only.
    void FlushLines();

private:
    std::shared_ptr<gui::MemoLines> lines_;
};
