#pragma once
// Win32 backend internals shared by the forms (Win32Form.cpp) and the window
// system (Win32Backend.cpp). Not for the backend's tests, which have
// Win32Peers.h, nor for the program's own code.
#include <memory>
#include <vector>

#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/win32/Win32Peers.h"

namespace gui::win32 {

/// Runs a callback from inside a window procedure. An exception must not
/// unwind through user32's frames, so it is shown here, the way the message
/// loop shows a handler's error, and the loop carries on. Window thread only.
template <class F>
void guarded(F&& callback) {
    try {
        callback();
    } catch (...) {
        if (Application != nullptr) Application->HandleException(nullptr);
    }
}

/// Builds a form from the dialog resource resourceName; its dialog is in
/// openForms() until the form is destroyed. Raises Exception naming the
/// resource when it is missing or malformed. Window thread only.
std::unique_ptr<FormPeer> createWin32Form(const String& resourceName);

/// The dialogs of the forms alive now, oldest first: the message loop gives
/// them their dialog keys, and the error box is owned by the last visible one.
/// Window thread only.
const std::vector<HWND>& openForms();

/// The session is ending (WM_ENDSESSION): runs the stop that
/// WatchStopRequests was given, if any. Window thread only.
void stopForEndOfSession();

}  // namespace gui::win32
