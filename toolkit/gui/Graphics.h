#pragma once
// Colours and fonts of the window toolkit. Backend-neutral: no Qt or Win32
// types here.
#include <cstdint>

#include "toolkit/rtl/SysUtils.h"

/// A colour: 0x00BBGGRR for an explicit colour, or a system colour (the high
/// bit set, the low byte the system colour's index) that the backend resolves
/// to the desktop's current palette.
using TColor = std::int32_t;

/// Explicit colours.
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clGreen = 0x008000;   ///< red 0, green 128, blue 0
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clWhite = 0xFFFFFF;

/// System colours.
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);

/// True for the system colours above (resolved by the backend). Any thread.
constexpr bool IsSystemColor(TColor color) { return (static_cast<std::uint32_t>(color) & 0x80000000u) != 0; }

/// Red, green and blue parts of an explicit colour. Any thread.
constexpr int GetRValue(TColor c) { return c & 0xFF; }
constexpr int GetGValue(TColor c) { return (c >> 8) & 0xFF; }
constexpr int GetBValue(TColor c) { return (c >> 16) & 0xFF; }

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
