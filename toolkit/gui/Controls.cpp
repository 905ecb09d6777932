#include "toolkit/gui/Controls.h"

#include "toolkit/gui/GuiBackend.h"

TControl::TControl(TComponent* owner, gui::ControlPeer& peer) : TComponent(owner), peer_(&peer), font_(peer) {
    SetName(peer.Name());
}

TControl::~TControl() = default;

bool TControl::Enabled() const { return peer_->Enabled(); }
void TControl::SetEnabled(bool enabled) { peer_->SetEnabled(enabled); }
TRect TControl::BoundsRect() const { return peer_->Bounds(); }
int TControl::TabOrder() const { return peer_->TabOrder(); }
