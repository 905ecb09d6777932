// The window toolkit on Win32: a form is a modeless dialog built by the dialog
// manager from a DIALOGEX resource named after the form class ("TFORM1"),
// which gives the dialog frame, tab order, Enter for the default button and
// the system's look. What a dialog template cannot say sits in each control's
// creation data, as text:
//   Name=m_port;Left=64;Top=52;Width=121;Height=21;TabOrder=0
//   FontName=MS Sans Serif;FontHeight=-24;FontColor=clRed   (own font)
//   AutoSize=false   (a label keeps its width even when its caption is wider)
// Positions are pixels at 96 dpi and are applied after the dialog manager has
// laid the dialog out, since the dialog units of the template depend on the
// face the system substitutes for "MS Sans Serif" (wine has none).
#include "toolkit/gui/win32/Win32Form.h"
#include "toolkit/rtl/WinErrors_win.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace gui::win32 {

namespace {

COLORREF resolve(TColor color) {
    if (IsSystemColor(color)) return GetSysColor(color & 0xFF);
    return static_cast<COLORREF>(color & 0x00FFFFFF);
}

String windowText(HWND hwnd) {
    const int length = GetWindowTextLengthA(hwnd);
    String text(static_cast<std::size_t>(length) + 1, '\0');
    const int got = GetWindowTextA(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return text;
}

// An edit control's lines: its text split at every CR LF (so "a\r\n" shows
// two lines, "a" and an empty one).
std::vector<String> editLines(const String& text) {
    std::vector<String> lines;
    std::size_t start = 0;
    while (true) {
        const auto brk = text.find("\r\n", start);
        lines.push_back(text.substr(start, brk == String::npos ? String::npos : brk - start));
        if (brk == String::npos) break;
        start = brk + 2;
    }
    if (lines.size() == 1 && lines.front().empty()) lines.clear();
    return lines;
}

template <class It>
String joinLines(It begin, It end) {
    String text;
    for (It line = begin; line != end; ++line) {
        if (line != begin) text += "\r\n";
        text += *line;
    }
    return text;
}

bool sameText(const String& a, const char* b) { return lstrcmpiA(a.c_str(), b) == 0; }

std::map<String, String> readSettings(const String& text) {
    std::map<String, String> settings;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(';', start);
        if (end == String::npos) end = text.size();
        const String pair = text.substr(start, end - start);
        const auto eq = pair.find('=');
        if (eq != String::npos) settings[pair.substr(0, eq)] = pair.substr(eq + 1);
        start = end + 1;
    }
    return settings;
}

// The font of a dialog or of one of its controls, as the toolkit sees it:
// the face and pixel height it was made with, and a text colour that the
// window's WM_CTLCOLOR* answer draws with, so a new one repaints the window.
template <class Peer>
class WindowFont : public Peer {
public:
    String FontName() const override { return fontName_; }
    int FontHeight() const override { return fontHeight_; }
    TColor FontColor() const override { return fontColor_; }
    void SetFontColor(TColor color) override {
        fontColor_ = color;
        InvalidateRect(hwnd(), nullptr, TRUE);
    }

protected:
    WindowFont(String name, int height) : fontName_(std::move(name)), fontHeight_(height) {}
    /// The window drawn with the font (WindowPeer::hwnd).
    virtual HWND hwnd() const = 0;

    String fontName_;
    int fontHeight_;
    TColor fontColor_ = clWindowText;
};

class Win32Control : public WindowFont<ControlPeer>, public WindowPeer {
public:
    Win32Control(HWND hwnd, const ItemTemplate& item, ControlKind kind, const String& resourceName,
                 const String& formFace, int formHeight, int defaultTabOrder, int formClientWidth)
        : WindowFont(formFace, formHeight), hwnd_(hwnd), id_(item.id), kind_(kind) {
        auto settings = readSettings(item.data);
        auto number = [&](const char* key, int fallback) {
            const auto found = settings.find(key);
            if (found == settings.end()) return fallback;
            try {
                return StrToInt(found->second);
            } catch (const EConvertError&) {
                throw Exception("Window description " + resourceName + ": " + key + " of control " +
                                std::to_string(item.id) + " is not a number: '" + found->second + "'");
            }
        };
        name_ = settings.count("Name") != 0 ? settings["Name"] : "Control" + std::to_string(item.id);
        bounds_ = TRect{number("Left", DialogUnitsToPixelsX(item.x)), number("Top", DialogUnitsToPixelsY(item.y)),
                        number("Width", DialogUnitsToPixelsX(item.cx)),
                        number("Height", DialogUnitsToPixelsY(item.cy))};
        if (settings.count("Align") != 0) {
            // The fixed-size form never resizes, so alignment is settled once.
            if (settings["Align"] == "alTop") bounds_ = TRect{0, 0, formClientWidth, bounds_.Height};
            else if (settings["Align"] != "alNone")
                throw Exception("Window description " + resourceName + ": control " + name_ +
                                " has an unsupported Align '" + settings["Align"] + "'");
        }
        tabOrder_ = number("TabOrder", defaultTabOrder);
        isDefault_ = kind == ControlKind::Button && (item.style & 0x0F) == BS_DEFPUSHBUTTON;
        initialLines_ = kind == ControlKind::Memo ? editLines(item.title) : std::vector<String>{};

        if (settings.count("FontColor") != 0) {
            try {
                fontColor_ = StringToColor(settings["FontColor"]);
            } catch (const EConvertError& e) {
                throw Exception("Window description " + resourceName + ": control " + name_ + ": " + e.Message());
            }
        }
        if (settings.count("FontName") != 0 || settings.count("FontHeight") != 0) {
            if (settings.count("FontName") != 0) fontName_ = settings["FontName"];
            fontHeight_ = number("FontHeight", formHeight);
            if (fontHeight_ >= 0)
                throw Exception("Window description " + resourceName + ": FontHeight of " + name_ +
                                " must be a negative pixel height");
            ownFont_ = CreateFontA(fontHeight_, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                   OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH | FF_DONTCARE, fontName_.c_str());
            if (ownFont_ == nullptr)
                throw Exception("Cannot create the font " + fontName_ + " of control " + name_);
            SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(ownFont_), FALSE);
        }

        // Exactly where the description puts it, whatever the dialog units gave.
        SetWindowPos(hwnd_, nullptr, bounds_.Left, bounds_.Top, bounds_.Width, bounds_.Height,
                     SWP_NOZORDER | SWP_NOACTIVATE);

        autoSize_ = kind == ControlKind::Label && settings.count("Align") == 0 && settings["AutoSize"] != "false";
        designWidth_ = bounds_.Width;
        fitLabel();

        if (kind == ControlKind::Memo) {
            // No length limit of the control's own: the toolkit bounds the log.
            SendMessageA(hwnd_, EM_SETLIMITTEXT, 0, 0);
            showLines(initialLines_.begin(), initialLines_.end());
            SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            editProc_ = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Control::memoProc)));
        }
    }

    // The form destroys the windows first: a font must outlive the window
    // that draws with it, and the log's window procedure its peer.
    ~Win32Control() override {
        if (editProc_ != nullptr && IsWindow(hwnd_))
            SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editProc_));
        if (ownFont_ != nullptr) DeleteObject(ownFont_);
    }

    HWND hwnd() const override { return hwnd_; }
    DWORD id() const { return id_; }

    ControlKind Kind() const override { return kind_; }
    String Name() const override { return name_; }
    String Text() const override { return windowText(hwnd_); }
    void SetText(const String& text) override {
        SetWindowTextA(hwnd_, text.c_str());
        fitLabel();
    }
    bool Enabled() const override { return IsWindowEnabled(hwnd_) != FALSE; }
    void SetEnabled(bool enabled) override {
        if (!enabled && GetFocus() == hwnd_) {
            // A disabled control keeps no focus; give it to the next one, as
            // the dialog manager would.
            SendMessageA(GetParent(hwnd_), WM_NEXTDLGCTL, 0, FALSE);
        }
        EnableWindow(hwnd_, enabled ? TRUE : FALSE);
    }
    TRect Bounds() const override {
        RECT r;
        GetWindowRect(hwnd_, &r);
        MapWindowPoints(nullptr, GetParent(hwnd_), reinterpret_cast<POINT*>(&r), 2);
        return TRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    }
    int TabOrder() const override { return tabOrder_; }
    bool IsDefault() const override { return isDefault_; }
    void SetOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }
    bool ReadOnly() const override { return (GetWindowLongA(hwnd_, GWL_STYLE) & ES_READONLY) != 0; }
    std::vector<String> InitialLines() const override { return initialLines_; }

    void SetLines(const std::deque<String>& lines) override { showLines(lines.begin(), lines.end()); }

    void UpdateLines(std::size_t dropFirst, std::size_t dropLast, const std::vector<String>& lines) override {
        dropFirst = std::min(dropFirst, shownLengths_.size());
        dropLast = std::min(dropLast, shownLengths_.size() - dropFirst);
        if (dropFirst + dropLast == shownLengths_.size() && dropFirst + dropLast > 0) {
            showLines(lines.begin(), lines.end());
            return;
        }

        SCROLLINFO scroll{};
        scroll.cbSize = sizeof scroll;
        scroll.fMask = SIF_ALL;
        const bool hasRange = GetScrollInfo(hwnd_, SB_VERT, &scroll) != FALSE && scroll.nMax > scroll.nMin;
        // One repaint for the whole change, when the loop has time for it:
        // each replace and scroll would otherwise draw the control at once.
        SendMessageA(hwnd_, WM_SETREDRAW, FALSE, 0);
        struct Redraw {
            HWND hwnd;
            ~Redraw() {
                SendMessageA(hwnd, WM_SETREDRAW, TRUE, 0);
                // The frame too: the scroll bar moved.
                RedrawWindow(hwnd, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE);
            }
        } redraw{hwnd_};
        const bool atEnd = !hasRange || scroll.nPos + static_cast<int>(scroll.nPage) > scroll.nMax;
        DWORD selStart = 0, selEnd = 0;
        SendMessageA(hwnd_, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
        const LRESULT firstVisible = SendMessageA(hwnd_, EM_GETFIRSTVISIBLELINE, 0, 0);

        // Character offsets come from the lengths of the lines shown: the
        // control's own line numbers count wrapped lines, not ours.
        DWORD removedAtTop = 0;
        if (dropFirst > 0) {
            for (std::size_t i = 0; i < dropFirst; ++i) removedAtTop += static_cast<DWORD>(shownLengths_[i] + 2);
            replaceRange(0, removedAtTop, "");
            shownLengths_.erase(shownLengths_.begin(), shownLengths_.begin() + static_cast<std::ptrdiff_t>(dropFirst));
        }
        if (dropLast > 0) {
            DWORD tail = 0;
            for (std::size_t i = shownLengths_.size() - dropLast; i < shownLengths_.size(); ++i)
                tail += static_cast<DWORD>(shownLengths_[i] + 2);  // each with the break before it
            const DWORD length = shownLength();
            replaceRange(length - tail, length, "");
            shownLengths_.resize(shownLengths_.size() - dropLast);
        }
        if (!lines.empty()) {
            String text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i > 0 || !shownLengths_.empty()) text += "\r\n";
                text += lines[i];
            }
            const DWORD length = shownLength();
            replaceRange(length, length, text);
            for (const auto& line : lines) shownLengths_.push_back(line.size());
        }

        if (atEnd) {
            const DWORD end = shownLength();
            SendMessageA(hwnd_, EM_SETSEL, end, end);
            SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
        } else {
            // The operator is reading further up: leave the view and the
            // selection on the lines they were on.
            const auto shift = [&](DWORD at) { return at > removedAtTop ? at - removedAtTop : 0; };
            SendMessageA(hwnd_, EM_SETSEL, shift(selStart), shift(selEnd));
            const LRESULT wanted = std::max<LRESULT>(0, firstVisible - static_cast<LRESULT>(dropFirst));
            const LRESULT now = SendMessageA(hwnd_, EM_GETFIRSTVISIBLELINE, 0, 0);
            SendMessageA(hwnd_, EM_LINESCROLL, 0, wanted - now);
        }
    }

    void click() {
        if (onClick_ && IsWindowEnabled(hwnd_)) guarded(onClick_);
    }

    // WM_CTLCOLORSTATIC / WM_CTLCOLOREDIT: the font colour, on the label's
    // form colour or the memo's window colour. 0 leaves the system's choice.
    HBRUSH colors(HDC dc, bool editMessage) const {
        if (kind_ == ControlKind::Label) {
            SetTextColor(dc, resolve(fontColor_));
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            return GetSysColorBrush(COLOR_BTNFACE);
        }
        // A read-only memo asks as a static; it still looks like an edit.
        const bool readOnlyMemo = !editMessage && kind_ == ControlKind::Memo && IsWindowEnabled(hwnd_);
        if (editMessage || readOnlyMemo) {
            SetTextColor(dc, resolve(fontColor_));
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            return GetSysColorBrush(COLOR_WINDOW);
        }
        return nullptr;
    }

private:
    template <class It>
    void showLines(It begin, It end) {
        SetWindowTextA(hwnd_, joinLines(begin, end).c_str());
        shownLengths_.clear();
        for (It line = begin; line != end; ++line) shownLengths_.push_back(line->size());
    }

    // The length of the text shown, from the lines: asking the control
    // converts its whole text to count it.
    DWORD shownLength() const {
        std::size_t length = shownLengths_.empty() ? 0 : 2 * (shownLengths_.size() - 1);
        for (const std::size_t line : shownLengths_) length += line;
        return static_cast<DWORD>(length);
    }

    void replaceRange(DWORD from, DWORD to, const String& text) {
        SendMessageA(hwnd_, EM_SETSEL, from, to);
        SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    }

    // An auto-sized label is as wide as the description says, or wider when
    // the face drawn here needs more room for the caption than the one the
    // window was designed with (wine substitutes a wider one for "MS Sans
    // Serif"): a static control wraps a caption that does not fit, and the
    // second line falls outside the label's height.
    void fitLabel() {
        if (!autoSize_) return;
        const String caption = windowText(hwnd_);
        HDC dc = GetDC(hwnd_);
        if (dc == nullptr) return;
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(hwnd_, WM_GETFONT, 0, 0)));
        SIZE extent{};
        const BOOL measured = GetTextExtentPoint32A(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
        SelectObject(dc, old);
        ReleaseDC(hwnd_, dc);
        if (!measured) return;
        const int width = std::max(designWidth_, static_cast<int>(extent.cx));
        SetWindowPos(hwnd_, nullptr, 0, 0, width, bounds_.Height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }

    // The log takes no Tab (it moves the focus on, as in the other fields) and
    // does not select all of itself when tabbed into.
    static LRESULT CALLBACK memoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Win32Control*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        LRESULT result = CallWindowProcA(self->editProc_, hwnd, message, wParam, lParam);
        if (message == WM_GETDLGCODE) {
            result &= ~DLGC_HASSETSEL;
            const auto* msg = reinterpret_cast<const MSG*>(lParam);
            if (msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_TAB)
                result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
        }
        return result;
    }

    HWND hwnd_;
    DWORD id_;
    ControlKind kind_;
    String name_;
    TRect bounds_;
    int tabOrder_ = -1;
    bool isDefault_ = false;
    std::vector<String> initialLines_;
    HFONT ownFont_ = nullptr;
    std::function<void()> onClick_;
    std::deque<std::size_t> shownLengths_;  ///< memo: each line shown, in characters
    bool autoSize_ = false;
    int designWidth_ = 0;
    WNDPROC editProc_ = nullptr;
};

// ---------------------------------------------------------------------------

class Win32Form : public WindowFont<FormPeer>, public WindowPeer {
public:
    explicit Win32Form(const String& resourceName);
    ~Win32Form() override;

    HWND hwnd() const override { return hwnd_; }

    String Caption() const override { return windowText(hwnd_); }
    void SetCaption(const String& caption) override { SetWindowTextA(hwnd_, caption.c_str()); }
    TRect Bounds() const override {
        RECT frame, client;
        GetWindowRect(hwnd_, &frame);
        GetClientRect(hwnd_, &client);
        return TRect{frame.left, frame.top, client.right - client.left, client.bottom - client.top};
    }
    TColor Color() const override { return clBtnFace; }
    std::vector<ControlPeer*> Controls() const override {
        std::vector<ControlPeer*> list;
        for (const auto& control : controls_) list.push_back(control.get());
        return list;
    }
    void Show() override {
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd_);
    }
    void Close() override { SendMessageA(hwnd_, WM_CLOSE, 0, 0); }
    bool Visible() const override { return IsWindowVisible(hwnd_) != FALSE; }
    void SetOnClose(std::function<void()> onClose) override { onClose_ = std::move(onClose); }

private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
    Win32Control* controlOf(HWND child) const {
        for (const auto& control : controls_)
            if (control->hwnd() == child) return control.get();
        return nullptr;
    }

    HWND hwnd_ = nullptr;
    std::vector<std::unique_ptr<Win32Control>> controls_;
    std::function<void()> onClose_;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
};

// ---------------------------------------------------------------------------

std::vector<HWND>& formList() {
    // Never destroyed, like the backend: a form may go after static
    // destruction has begun.
    static auto* list = new std::vector<HWND>();
    return *list;
}

void removeForm(HWND form) {
    auto& list = formList();
    list.erase(std::remove(list.begin(), list.end(), form), list.end());
}

// ---------------------------------------------------------------------------

Win32Form::Win32Form(const String& resourceName) : WindowFont(String(), -11) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    HRSRC resource = FindResourceA(instance, resourceName.c_str(), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    if (resource == nullptr)
        throw Exception("The program has no window description " + resourceName + " (dialog resource)");
    HGLOBAL loaded = LoadResource(instance, resource);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr)
        throw Exception("Cannot load the window description " + resourceName + ": " +
                        WindowsErrorText(GetLastError()));
    const DialogTemplate dialog = ParseDialogTemplate(data, SizeofResource(instance, resource), resourceName);
    fontName_ = dialog.typeface;
    fontHeight_ = -MulDiv(dialog.pointSize, 96, 72);

    hwnd_ = CreateDialogIndirectParamA(instance, static_cast<LPCDLGTEMPLATEA>(data), nullptr,
                                       &Win32Form::dialogProc, reinterpret_cast<LPARAM>(this));
    if (hwnd_ == nullptr)
        throw Exception("Cannot create the window " + resourceName + ": " + WindowsErrorText(GetLastError()));
    formList().push_back(hwnd_);

    try {
        int nextTab = 0;
        for (const auto& item : dialog.items) {
            HWND child = GetDlgItem(hwnd_, static_cast<int>(item.id));
            if (child == nullptr)
                throw Exception("Window description " + resourceName + ": control " + std::to_string(item.id) +
                                " was not created");
            ControlKind kind;
            const bool multiLine = (item.style & ES_MULTILINE) != 0;
            if (item.classOrdinal == 0x0080 || sameText(item.className, "BUTTON")) kind = ControlKind::Button;
            else if (item.classOrdinal == 0x0081 || sameText(item.className, "EDIT"))
                kind = multiLine ? ControlKind::Memo : ControlKind::Edit;
            else if (item.classOrdinal == 0x0082 || sameText(item.className, "STATIC")) kind = ControlKind::Label;
            else
                throw Exception("Window description " + resourceName + ": control " + std::to_string(item.id) +
                                " is of an unsupported class");
            const int tab = (item.style & WS_TABSTOP) != 0 ? nextTab++ : -1;
            auto control = std::make_unique<Win32Control>(child, item, kind, resourceName, fontName_, fontHeight_,
                                                          tab, DialogUnitsToPixelsX(dialog.cx));
            if (control->IsDefault()) SendMessageA(hwnd_, DM_SETDEFID, item.id, 0);
            controls_.push_back(std::move(control));
        }

        // Frame position and client size at 96 dpi, as designed.
        RECT frame{0, 0, DialogUnitsToPixelsX(dialog.cx), DialogUnitsToPixelsY(dialog.cy)};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_EXSTYLE)));
        SetWindowPos(hwnd_, nullptr, DialogUnitsToPixelsX(dialog.x), DialogUnitsToPixelsY(dialog.y),
                     frame.right - frame.left, frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);

        // The executable's main icon for the title bar and the task bar.
        bigIcon_ = static_cast<HICON>(LoadImageA(instance, "MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                 GetSystemMetrics(SM_CYICON), 0));
        smallIcon_ = static_cast<HICON>(LoadImageA(instance, "MAINICON", IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        if (bigIcon_ != nullptr) SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
        if (smallIcon_ != nullptr) SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    } catch (...) {
        removeForm(hwnd_);
        SetWindowLongPtrA(hwnd_, DWLP_USER, 0);
        DestroyWindow(hwnd_);
        controls_.clear();
        throw;
    }
}

Win32Form::~Win32Form() {
    removeForm(hwnd_);
    SetWindowLongPtrA(hwnd_, DWLP_USER, 0);  // no callbacks into a half-destroyed peer
    DestroyWindow(hwnd_);
    controls_.clear();  // their fonts go after the windows that drew with them
    if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
    if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

INT_PTR CALLBACK Win32Form::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        return TRUE;  // the dialog manager focuses the first field
    }
    auto* self = reinterpret_cast<Win32Form*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    return self->handle(message, wParam, lParam);
}

INT_PTR Win32Form::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND: {
        const DWORD id = LOWORD(wParam);
        if (HIWORD(wParam) == BN_CLICKED) {
            for (const auto& control : controls_)
                if (control->id() == id && control->Kind() == ControlKind::Button) control->click();
        }
        // IDCANCEL (Esc) and IDOK without a default button close nothing: a
        // form closes only through its close box.
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
        const Win32Control* control = controlOf(reinterpret_cast<HWND>(lParam));
        if (control == nullptr) return FALSE;
        HBRUSH brush = control->colors(reinterpret_cast<HDC>(wParam), message == WM_CTLCOLOREDIT);
        return reinterpret_cast<INT_PTR>(brush);
    }
    case WM_CLOSE:
        ShowWindow(hwnd_, SW_HIDE);
        if (onClose_) guarded(onClose_);
        return TRUE;
    case WM_ENDSESSION:
        // The user logs off or the system shuts down: stop as on a close.
        if (wParam != FALSE) stopForEndOfSession();
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

std::unique_ptr<FormPeer> createWin32Form(const String& resourceName) {
    return std::make_unique<Win32Form>(resourceName);
}

const std::vector<HWND>& openForms() { return formList(); }

HWND hwndOf(const TControl& control) { return dynamic_cast<const WindowPeer&>(control.Peer()).hwnd(); }

HWND hwndOf(const TForm& form) { return dynamic_cast<const WindowPeer&>(form.Peer()).hwnd(); }

}  // namespace gui::win32
