#pragma once
// Colours' names and fonts of the window toolkit (the colour type itself is
// in GuiTypes.h). Backend-neutral: no Qt or Win32 types here.
#include "toolkit/gui/GuiTypes.h"
#include "toolkit/rtl/SysUtils.h"

/// Name of a colour as the window description spells it ("clRed",
/// "clBtnFace"), or "$00BBGGRR" for colours without a name. Any thread.
String ColorToString(TColor color);

/// Parses what ColorToString writes; raises EConvertError for anything else.
/// Any thread.
TColor StringToColor(const String& text);

namespace gui {
class FontPeer;
}

/// The font of a control or a form: a view on the control's own font, so a
/// change shows at once. Window thread only.
class TFont {
public:
    /// The backend's font; the control owns both. Window thread only.
    explicit TFont(gui::FontPeer& peer) : peer_(&peer) {}

    /// Typeface name as the description gives it ("MS Sans Serif"). The
    /// backend may draw a substitute when the face is not installed.
    String Name() const;
    /// Character height in pixels, negative as the description writes it
    /// (-11 is an 11-pixel em).
    int Height() const;
    /// Text colour.
    TColor Color() const;
    /// Changes the text colour; the control repaints.
    void SetColor(TColor color);

private:
    gui::FontPeer* peer_;
};
