// The window system on Win32: the message loop, posted calls and the error
// box. The forms are in Win32Form.cpp.
#include "toolkit/gui/win32/Win32Form.h"
#include "toolkit/rtl/ProgramPath.h"
#include "toolkit/rtl/WinErrors_win.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace gui::win32 {

namespace {

// Wakes the window thread for posted calls (on the message-only window).
constexpr UINT kRunPostedCalls = WM_APP + 1;

class Win32Backend;
Win32Backend& backend();

class Win32Backend : public Backend {
public:
    void Initialize() override {
        if (postWindow_.load() != nullptr) return;
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &Win32Backend::postProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "ToolkitPostedCalls";
        if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            throw Exception("Cannot start the window system: " + WindowsErrorText(GetLastError()));
        HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      windowClass.hInstance, nullptr);
        if (window == nullptr)
            throw Exception("Cannot start the window system: " + WindowsErrorText(GetLastError()));
        postWindow_ = window;
        // Calls posted before there was a window to wake wait for this one.
        bool pending;
        {
            std::lock_guard lock(mutex_);
            pending = !posted_.empty();
            wakePending_ = pending;
        }
        if (pending) PostMessageA(window, kRunPostedCalls, 0, 0);
    }

    std::unique_ptr<FormPeer> CreateForm(const String& resourceName) override {
        if (postWindow_.load() == nullptr) Initialize();
        return createWin32Form(resourceName);
    }

    void Run() override {
        terminated_ = false;
        MSG msg;
        while (!terminated_) {
            // Input and painting first: GetMessage hands out every posted
            // message before them, so a steady stream of posted calls (the
            // log under a flood) would keep a click on Shutdown and every
            // repaint waiting for as long as it lasts.
            BOOL got = PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_PAINT);
            if (got != FALSE && msg.message == WM_QUIT) got = 0;
            else if (got == FALSE) got = GetMessageA(&msg, nullptr, 0, 0);
            if (got == -1) throw Exception("The message loop failed: " + WindowsErrorText(GetLastError()));
            if (got == 0) {
                // Someone asked for the end of the thread's loop: honour it
                // in any outer loop too.
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            if (isDialogMessage(msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    void Terminate() override {
        terminated_ = true;
        if (HWND window = postWindow_.load()) PostMessageA(window, WM_NULL, 0, 0);
    }

    void WatchStopRequests(std::function<void()> stop) override {
        stop_ = std::move(stop);
        if (stopped_ == nullptr) {
            stopped_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            SetConsoleCtrlHandler(&Win32Backend::onConsoleEvent, TRUE);
        }
    }

    void Stopped() override {
        if (stopped_ != nullptr) SetEvent(stopped_);
    }

    void stopNow() {
        if (stop_) guarded(stop_);
    }

    void Post(std::function<void()> call) override {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(call));
            wake = !wakePending_;
            wakePending_ = true;
        }
        // One wake-up message for any number of calls, so a flood of them
        // never fills the thread's message queue. Before Initialize there is
        // no window to wake; Initialize wakes it then.
        HWND window = postWindow_.load();
        if (!wake || window == nullptr) return;
        if (!PostMessageA(window, kRunPostedCalls, 0, 0)) {
            std::lock_guard lock(mutex_);
            wakePending_ = false;  // the next Post tries again
        }
    }

    void ShowErrorBox(const String& title, const String& message) override {
        HWND owner = nullptr;
        for (HWND form : openForms())
            if (IsWindowVisible(form)) owner = form;
        MessageBoxA(owner, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
    }

    String ApplicationTitle() const override {
        String name = ProgramPath();
        const auto slash = name.find_last_of("\\/");
        if (slash != String::npos) name.erase(0, slash + 1);
        const auto dot = name.rfind('.');
        if (dot != String::npos && dot > 0) name.erase(dot);
        return name;
    }

private:
    bool isDialogMessage(MSG& msg) {
        for (HWND form : openForms())
            if (IsWindow(form) && IsDialogMessageA(form, &msg)) return true;
        return false;
    }

    void runPosted() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            calls.swap(posted_);
            wakePending_ = false;
        }
        for (auto& call : calls) guarded(call);
    }

    // Called on a thread of its own. Ctrl+C and Ctrl+Break leave the process
    // running, so posting the stop is enough; for the console's close, logoff
    // and shutdown the system ends the process when this returns, so it waits
    // (as long as the system allows) for the window thread to finish stopping.
    static BOOL WINAPI onConsoleEvent(DWORD event) {
        backend().Post([] { backend().stopNow(); });
        if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
            WaitForSingleObject(backend().stopped_, 4500);
        return TRUE;
    }

    static LRESULT CALLBACK postProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kRunPostedCalls) {
            backend().runPosted();
            return 0;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }

    // Set once by Initialize on the window thread, read by posting threads.
    std::atomic<HWND> postWindow_{nullptr};
    bool terminated_ = false;
    std::function<void()> stop_;  // window thread
    HANDLE stopped_ = nullptr;    // set once the forms are gone
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool wakePending_ = false;
};

Win32Backend& backend() {
    // Never destroyed: posted calls may still arrive from other threads while
    // the process exits.
    static auto* instance = new Win32Backend();
    return *instance;
}

}  // namespace

void stopForEndOfSession() { backend().stopNow(); }

}  // namespace gui::win32

namespace gui {

Backend& GetBackend() { return win32::backend(); }

}  // namespace gui
