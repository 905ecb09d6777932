#include "toolkit/gui/Forms.h"

#include <algorithm>
#include <utility>

#include "toolkit/gui/GuiBackend.h"

namespace {

// Holds the backend's window. The form creates it before any control, so the
// owner's newest-first destruction releases it last: every control object,
// and any component a derived form adds (the server, whose handlers still log
// while it stops), goes before the widgets they point at.
class FormPeerHolder : public TComponent {
public:
    FormPeerHolder(TComponent* owner, std::unique_ptr<gui::FormPeer> backendPeer)
        : TComponent(owner), peer(std::move(backendPeer)) {}
    std::unique_ptr<gui::FormPeer> peer;
};

gui::FormPeer& createPeer(TComponent* form, const String& resourceName) {
    auto* holder = new FormPeerHolder(form, gui::GetBackend().CreateForm(resourceName));
    return *holder->peer;
}

TControl* createControl(TComponent* owner, gui::ControlPeer& peer) {
    switch (peer.Kind()) {
    case gui::ControlKind::Label: return new TLabel(owner, peer);
    case gui::ControlKind::Edit: return new TEdit(owner, peer);
    case gui::ControlKind::Button: {
        auto* button = new TButton(owner, peer);
        // A click is a handler the loop runs: what it throws goes to the
        // error box (TButton::OnClick).
        peer.SetOnClick([button] { Application->Dispatch(button, [button] { button->Click(); }); });
        return button;
    }
    case gui::ControlKind::Memo: return new TMemo(owner, peer);
    }
    throw Exception("Control '" + peer.Name() + "' is of an unknown kind");
}

}  // namespace

TForm::TForm(TComponent* owner, const String& resourceName)
    : TComponent(owner), peer_(&createPeer(this, resourceName)), font_(*peer_) {
    for (gui::ControlPeer* control : peer_->Controls()) controls_.push_back(createControl(this, *control));
    peer_->SetOnClose([this] {
        Application->Dispatch(this, [this] {
            if (Application->MainForm() == this) Application->Terminate();
        });
    });
}

TForm::~TForm() {
    peer_->SetOnClose(nullptr);
    if (Application != nullptr) Application->removeForm(this);
}

String TForm::Caption() const { return peer_->Caption(); }
void TForm::SetCaption(const String& caption) { peer_->SetCaption(caption); }
int TForm::Left() const { return peer_->Bounds().Left; }
int TForm::Top() const { return peer_->Bounds().Top; }
int TForm::ClientWidth() const { return peer_->Bounds().Width; }
int TForm::ClientHeight() const { return peer_->Bounds().Height; }
TColor TForm::Color() const { return peer_->Color(); }
void TForm::Show() { peer_->Show(); }
void TForm::Close() { peer_->Close(); }
bool TForm::Visible() const { return peer_->Visible(); }

TControl* TForm::findControl(const String& name) const {
    for (TControl* control : controls_)
        if (control->Name() == name) return control;
    return nullptr;
}

void TForm::throwWrongKind(const String& name, const char* kind, bool exists) {
    if (!exists) throw Exception("The window description has no control named '" + name + "'");
    throw Exception("Control '" + name + "' of the window description is not of the expected kind (" + kind + ")");
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() { destroyForms(); }

void TApplication::Initialize() {
    gui::GetBackend().Initialize();
    initialized_ = true;
}

void TApplication::addForm(TForm* form) {
    forms_.push_back(form);
    if (mainForm_ == nullptr) mainForm_ = form;
}

void TApplication::removeForm(TForm* form) {
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
    if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::destroyForms() {
    // Newest first, like every owner; each form unregisters itself.
    while (!forms_.empty()) delete forms_.back();
}

void TApplication::Run() {
    if (mainForm_ == nullptr) return;
    mainForm_->Show();
    // A stop asked for from outside (a signal, the session's end) takes the
    // operator's path: the main form closes, the loop ends, the forms go, and
    // with them whatever they own, each cleaning up after itself.
    gui::GetBackend().WatchStopRequests([this] {
        if (mainForm_ != nullptr) mainForm_->Close();
    });
    gui::GetBackend().Run();
    destroyForms();
    gui::GetBackend().Stopped();
}

void TApplication::Terminate() { gui::GetBackend().Terminate(); }

String TApplication::Title() const { return gui::GetBackend().ApplicationTitle(); }

void TApplication::ShowException(const std::exception& e) { gui::GetBackend().ShowErrorBox(Title(), e.what()); }

void TApplication::HandleException(TObject* /*sender*/) {
    try {
        throw;
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        // A thrown value outside the exception family carries no message.
        ShowException(Exception(String()));
    }
}

void TApplication::Dispatch(TObject* sender, const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        HandleException(sender);
    }
}

TApplication* Application = new TApplication();
