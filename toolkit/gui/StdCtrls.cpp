#include "toolkit/gui/StdCtrls.h"

#include <functional>
#include <utility>

#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/MemoLines.h"

String TLabel::Caption() const { return Peer().Text(); }
void TLabel::SetCaption(const String& caption) { Peer().SetText(caption); }

String TEdit::Text() const { return Peer().Text(); }
void TEdit::SetText(const String& text) { Peer().SetText(text); }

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

String TMemo::CapLine(const String& line) { return gui::MemoLines::CapLine(line, kMaxLineBytes); }

TMemo::TMemo(TComponent* owner, gui::ControlPeer& peer)
    : TControl(owner, peer),
      lines_(std::make_shared<gui::MemoLines>(peer, peer.InitialLines(),
                                              gui::MemoBounds{kMaxLines, kMaxBytes, kMaxLineBytes},
                                              [](std::function<void()> call) { gui::GetBackend().Post(std::move(call)); })) {}

TMemo::~TMemo() { lines_->Detach(); }

TStrings& TMemo::Lines() { return *lines_; }
bool TMemo::ReadOnly() const { return Peer().ReadOnly(); }
void TMemo::FlushLines() { lines_->Flush(); }
