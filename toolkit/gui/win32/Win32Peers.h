#pragma once
// Win32 backend internals that the backend's tests may use: the window behind
// a control or a form, and the reading of a dialog template. Not for the
// program's own code, which stays backend-neutral.
// The toolkit's headers come first: <windows.h> defines GetRValue and its
// kin as macros, which would rewrite GuiTypes.h's functions of those names.
#include "toolkit/gui/Forms.h"

#include <windows.h>

#include <vector>

namespace gui::win32 {

/// Implemented by every Win32 peer.
class WindowPeer {
public:
    virtual ~WindowPeer() = default;
    /// The window shown for the control or the form. Window thread only.
    virtual HWND hwnd() const = 0;
};

/// The child window of a control (STATIC, EDIT or BUTTON). Window thread only.
HWND hwndOf(const TControl& control);

/// The dialog window of a form. Window thread only.
HWND hwndOf(const TForm& form);

/// One control of a dialog template (DLGITEMTEMPLATEEX), its creation data
/// read as text.
struct ItemTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;  ///< dialog units
    DWORD id = 0;
    WORD classOrdinal = 0;  ///< 0x80 button, 0x81 edit, 0x82 static; 0 when named
    String className;       ///< when not an ordinal
    String title;
    String data;            ///< the creation data, as text
};

/// A dialog template (DLGTEMPLATEEX) as the backend reads it.
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;  ///< dialog units
    String caption;
    int pointSize = 0;
    String typeface;
    std::vector<ItemTemplate> items;
};

/// Reads an extended dialog template of size bytes; raises Exception naming
/// resourceName when it is malformed or not extended. Any thread.
DialogTemplate ParseDialogTemplate(const void* data, std::size_t size, const String& resourceName);

/// Dialog units of the window description to pixels. The descriptions are
/// laid out for "MS Sans Serif" 8 pt at 96 dpi, whose dialog base units are
/// 6 × 13 pixels; converting with those, and not with whatever face the
/// system substitutes, keeps the layout where it was designed. Any thread.
int DialogUnitsToPixelsX(int units);
/// The vertical counterpart of DialogUnitsToPixelsX. Any thread.
int DialogUnitsToPixelsY(int units);

}  // namespace gui::win32
