/*
 * Converts colours to and from text through one shared name table, and forwards font calls to the
 * backend's font, so no font state is cached here.
 */
#include "toolkit/gui/Graphics.h"

#include <array>
#include <cstdio>
#include <utility>

#include "toolkit/gui/GuiBackend.h"

namespace {
struct NamedColor {
    const char* name;
    TColor color;
};
constexpr std::array<NamedColor, 7> kNames{{
    {"clBlack", clBlack},
    {"clRed", clRed},
    {"clGreen", clGreen},
    {"clBlue", clBlue},
    {"clWhite", clWhite},
    {"clWindowText", clWindowText},
    {"clBtnFace", clBtnFace},
}};
}  // namespace

String ColorToString(TColor color) {
    for (const auto& named : kNames)
        if (named.color == color) return named.name;
    // Room for "$", eight digits and the terminating null; the unsigned cast makes a system colour
    // such as 0x80000005 print as "$80000005".
    char text[16];
    std::snprintf(text, sizeof text, "$%08X", static_cast<unsigned>(color));
    return text;
}

TColor StringToColor(const String& text) {
    for (const auto& named : kNames)
        if (text == named.name) return named.color;
    // Exactly eight digits after "$" fill 32 bits, so value cannot overflow. Names above match
    // case-sensitively, while hex digits may be in either case.
    if (text.size() == 9 && text[0] == '$') {
        std::uint32_t value = 0;
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else throw EConvertError("'" + text + "' is not a valid colour");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        // Values with the high bit set come out negative, as the system colour constants are:
        // "$8000000F" gives clBtnFace.
        return static_cast<TColor>(value);
    }
    throw EConvertError("'" + text + "' is not a valid colour");
}

String TFont::Name() const { return peer_->FontName(); }
int TFont::Height() const { return peer_->FontHeight(); }
TColor TFont::Color() const { return peer_->FontColor(); }
void TFont::SetColor(TColor color) { peer_->SetFontColor(color); }
