#pragma once
// The seam between the toolkit's controls (Forms.h, StdCtrls.h) and a window
// system. A backend (qt/ for Qt, win32/ for Win32, beside this header) implements
// these interfaces and gui::GetBackend(); the toolkit's own code calls nothing
// else of it. Backend-neutral: no Qt or Win32 types here.
//
// Threads: every member is called on the window thread (the thread that ran
// Backend::Initialize), except Backend::Post, which any thread may call.
//
// Handlers: a backend calls the callbacks it is given (click, close, posted
// calls) directly; the toolkit wraps them in TApplication::Dispatch, so no
// exception reaches the backend from them.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "toolkit/gui/GuiTypes.h"
#include "toolkit/rtl/SysUtils.h"

namespace gui {

/// The kinds of control a window description may contain.
enum class ControlKind { Label, Edit, Button, Memo };

/// A font as the toolkit sees it.
class FontPeer {
public:
    virtual ~FontPeer() = default;
    /// Typeface name from the description.
    virtual String FontName() const = 0;
    /// Character height in pixels, negative (the description's FontHeight).
    virtual int FontHeight() const = 0;
    /// Text colour; clWindowText unless the description or SetFontColor gave
    /// another. Returns exactly the value last set (system colours stay
    /// system colours).
    virtual TColor FontColor() const = 0;
    virtual void SetFontColor(TColor color) = 0;
};

/// The lines a memo shows: the toolkit keeps the list itself (MemoLines.h)
/// and tells the control what to show.
class LinesPeer {
public:
    virtual ~LinesPeer() = default;
    /// Memo: shows exactly these lines.
    virtual void SetLines(const std::deque<String>& lines) = 0;
    /// Memo: removes dropFirst lines from the top of what it shows, then
    /// dropLast lines from the end, then appends lines at the end. The view
    /// follows the end only when it was already scrolled to the end; else it
    /// keeps showing the same lines while they are there.
    virtual void UpdateLines(std::size_t dropFirst, std::size_t dropLast, const std::vector<String>& lines) = 0;
};

/// One control of a form. The form peer owns it; it lives as long as the form
/// peer. Members that do not apply to the kind may do nothing / return a
/// neutral value.
class ControlPeer : public FontPeer, public LinesPeer {
public:
    virtual ControlKind Kind() const = 0;
    /// Name from the description ("m_port").
    virtual String Name() const = 0;
    /// Label and button: caption; edit: text.
    virtual String Text() const = 0;
    virtual void SetText(const String& text) = 0;
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    /// Position in the form's client area and size, in pixels at 96 dpi.
    virtual TRect Bounds() const = 0;
    /// Index in the form's tab order, -1 for a control that takes no focus.
    virtual int TabOrder() const = 0;
    /// Button: whether it is the form's default button (Enter in the form
    /// clicks it). The backend implements the Enter behaviour itself.
    virtual bool IsDefault() const = 0;
    /// Button: called on a click, also from Enter for the default button,
    /// only while the button is enabled.
    virtual void SetOnClick(std::function<void()> onClick) = 0;
    /// Memo: whether the operator cannot type.
    virtual bool ReadOnly() const = 0;
    /// Memo: the lines the description puts in it (read once at creation).
    virtual std::vector<String> InitialLines() const = 0;
};

/// A top-level window built from a description.
class FormPeer : public FontPeer {
public:
    /// Title bar text.
    virtual String Caption() const = 0;
    virtual void SetCaption(const String& caption) = 0;
    /// Frame position on the screen and client area size.
    virtual TRect Bounds() const = 0;
    /// Background colour from the description.
    virtual TColor Color() const = 0;
    /// The controls in the order the description creates them.
    virtual std::vector<ControlPeer*> Controls() const = 0;
    virtual void Show() = 0;
    /// Closes the window as the operator's close box would.
    virtual void Close() = 0;
    virtual bool Visible() const = 0;
    /// Called after the window was closed (by the operator or Close()).
    virtual void SetOnClose(std::function<void()> onClose) = 0;
};

/// The window system.
class Backend {
public:
    virtual ~Backend() = default;
    /// Starts the window system on the calling thread, which becomes the
    /// window thread. May be called again; later calls do nothing. Raises
    /// Exception saying what is missing when there is no window system to
    /// start (no display).
    virtual void Initialize() = 0;
    /// Builds a window from the description named resourceName ("TFORM1");
    /// raises Exception naming it when it is missing or malformed.
    virtual std::unique_ptr<FormPeer> CreateForm(const String& resourceName) = 0;
    /// Runs the message loop until Terminate.
    virtual void Run() = 0;
    /// Makes Run return once control is back in the loop.
    virtual void Terminate() = 0;
    /// Window thread, before Run: a request from outside to end the program
    /// (SIGTERM, SIGINT or SIGHUP on Linux; Ctrl+C, Ctrl+Break, the console
    /// closed, the user logging off or the system shutting down on Windows)
    /// calls stop on the window thread, where it may close the main form as
    /// the operator would. The default ignores such requests.
    virtual void WatchStopRequests(std::function<void()> stop) { (void)stop; }
    /// Window thread, after Run returned and the forms are gone: the program
    /// has stopped, so a stop request still waiting for that may return.
    virtual void Stopped() {}
    /// Any thread: runs call on the window thread soon, in the order posted.
    /// Never waits for the window thread. Calls still queued when the backend
    /// shuts down are dropped.
    virtual void Post(std::function<void()> call) = 0;
    /// The standard error box, modal, until the operator dismisses it.
    virtual void ShowErrorBox(const String& title, const String& message) = 0;
    /// The executable's name without directory or extension.
    virtual String ApplicationTitle() const = 0;
};

/// The backend linked into this program. Window thread, except that Post may
/// be reached from any thread once Initialize has run.
Backend& GetBackend();

}  // namespace gui
