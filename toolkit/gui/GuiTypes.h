#pragma once
// The value types the toolkit's controls and its backends share: a rectangle
// and a colour. Backend-neutral: no Qt or Win32 types here.
#include <cstdint>

/// A rectangle in pixels: position within the parent's client area, size.
/// Any thread.
struct TRect {
    int Left = 0;    ///< pixels from the parent's left edge
    int Top = 0;     ///< pixels from the parent's top edge
    int Width = 0;   ///< pixels
    int Height = 0;  ///< pixels
    friend bool operator==(const TRect&, const TRect&) = default;
};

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
