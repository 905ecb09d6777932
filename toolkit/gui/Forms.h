#pragma once
// Forms and the application object. Backend-neutral: no Qt or Win32 types here.
#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

#include "toolkit/rtl/Classes.h"
#include "toolkit/gui/Controls.h"
#include "toolkit/gui/Graphics.h"
#include "toolkit/gui/StdCtrls.h"
#include "toolkit/rtl/SysUtils.h"

namespace gui {
class FormPeer;
}

/// A top-level window built from a window description embedded in the
/// executable under a resource name ("TFORM1"). The form creates one control
/// object for every control the description lists, named as there and owned
/// by the form; a derived class picks its controls up with FindControl.
/// Window thread only.
class TForm : public TComponent {
public:
    /// Builds the window and its controls from the description resourceName;
    /// raises Exception when it is missing or malformed. The window is not
    /// shown yet. Window thread only.
    TForm(TComponent* owner, const String& resourceName);
    /// Destroys the controls and the window. Window thread only.
    ~TForm() override;

    /// The title bar text.
    String Caption() const;
    /// Replaces the title bar text.
    void SetCaption(const String& caption);

    /// Screen position of the window frame, left edge.
    int Left() const;
    /// Screen position of the window frame, top edge.
    int Top() const;
    /// Width of the client area.
    int ClientWidth() const;
    /// Height of the client area.
    int ClientHeight() const;
    /// Background colour (clBtnFace for a dialog).
    TColor Color() const;
    /// The form's font, inherited by controls without a font of their own.
    TFont& Font() { return font_; }

    /// Shows the window.
    void Show();
    /// Closes the window; closing the main form ends the message loop.
    void Close();
    /// Whether the window is shown.
    bool Visible() const;

    /// The control the description names, as T; raises Exception when there is
    /// none or it is of another kind (the class and its description disagree).
    template <class T>
    T* FindControl(const String& name) const {
        TControl* control = findControl(name);
        T* typed = dynamic_cast<T*>(control);
        if (typed == nullptr) throwWrongKind(name, typeid(T).name(), control != nullptr);
        return typed;
    }

    /// Every control of the description, in the order it creates them.
    const std::vector<TControl*>& Controls() const { return controls_; }

    /// The backend's window, for the backend and its tests.
    gui::FormPeer& Peer() const { return *peer_; }

private:
    TControl* findControl(const String& name) const;
    [[noreturn]] static void throwWrongKind(const String& name, const char* kind, bool exists);

    gui::FormPeer* peer_;
    TFont font_;
    std::vector<TControl*> controls_;
};

/// The application object: owns the forms, runs the message loop and shows
/// errors. One instance, `Application`. Window thread only.
class TApplication : public TComponent {
public:
    /// Made once, before main; see Application.
    TApplication();
    /// Destroys the forms left.
    ~TApplication() override;

    /// Starts the window toolkit. Call first, once.
    void Initialize();

    /// Creates a form of class T owned by the application and stores it in
    /// *reference. The first form created is the main form: closing it ends
    /// Run. An exception from T's constructor propagates.
    template <class T>
    void CreateForm(T** reference) {
        T* form = new T(this);
        *reference = form;
        addForm(form);
    }

    /// Shows the main form and runs the message loop until the main form is
    /// closed, then destroys the forms. A request to end the program from
    /// outside (SIGTERM, SIGINT, SIGHUP; the console's or the session's end on
    /// Windows) closes the main form the same way. An exception thrown by a handler that
    /// the loop runs is shown in the error box and the loop carries on.
    void Run();

    /// Ends the message loop as soon as control returns to it.
    void Terminate();

    /// The standard error box: modal, with the error icon, the application's
    /// title and e.what() as its message (empty for the foreign error).
    void ShowException(const std::exception& e);

    /// Classifies the exception in flight (call inside a catch block) and shows
    /// it: a std::exception with its message, anything else with an empty
    /// message. Used by the message loop for handler errors.
    void HandleException(TObject* sender);

    /// Runs a handler the way the message loop does: an exception it throws is
    /// shown with HandleException and does not propagate. Backends call every
    /// program handler through this.
    void Dispatch(TObject* sender, const std::function<void()>& handler);

    /// The first form created, or null.
    TForm* MainForm() const { return mainForm_; }

    /// Title of the error box (the executable's name).
    String Title() const;

    /// Whether Initialize has run.
    bool Initialized() const { return initialized_; }

private:
    friend class TForm;
    void addForm(TForm* form);
    void removeForm(TForm* form);
    void destroyForms();

    bool initialized_ = false;
    TForm* mainForm_ = nullptr;
    std::vector<TForm*> forms_;
};

/// The application object, alive for the whole process (it is never
/// destroyed, so no form outlives the window system). Window thread only.
extern TApplication* Application;
