#pragma once
// Controls of the window toolkit: the control root.
// Backend-neutral: no Qt or Win32 types here.
#include <functional>
#include <memory>
#include <vector>

#include "toolkit/gui/Graphics.h"
#include "toolkit/gui/GuiTypes.h"
#include "toolkit/rtl/Classes.h"
#include "toolkit/rtl/SysUtils.h"

namespace gui {
class ControlPeer;
}

/// An event without arguments beyond its sender (a click).
using TNotifyEvent = std::function<void(TObject* sender)>;

/// A visible control of a form, built by the form from its window description
/// and owned by the form. Window thread only, unless a member says otherwise.
class TControl : public TComponent {
public:
    /// Wraps the backend's control; the form owns the peer and outlives this.
    TControl(TComponent* owner, gui::ControlPeer& peer);
    /// Window thread.
    ~TControl() override;

    /// Whether the operator can use the control. A disabled edit still has a
    /// text that the program reads and writes.
    bool Enabled() const;
    /// Enables or disables the control.
    void SetEnabled(bool enabled);

    /// Position and size within the form's client area.
    TRect BoundsRect() const;
    /// The parts of BoundsRect.
    int Left() const { return BoundsRect().Left; }
    int Top() const { return BoundsRect().Top; }        ///< see BoundsRect
    int Width() const { return BoundsRect().Width; }    ///< see BoundsRect
    int Height() const { return BoundsRect().Height; }  ///< see BoundsRect

    /// Position in the form's tab order (0 first), or -1 for a control that
    /// takes no focus (a label).
    int TabOrder() const;

    /// The control's font; changing it repaints the control.
    TFont& Font() { return font_; }
    /// The control's font, to read.
    const TFont& Font() const { return font_; }

    /// The backend's control, for the backend and its tests.
    gui::ControlPeer& Peer() const { return *peer_; }

private:
    gui::ControlPeer* peer_;
    TFont font_;
};
