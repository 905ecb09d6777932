// Reading an extended dialog template (DLGTEMPLATEEX followed by
// DLGITEMTEMPLATEEX records), as the resource compiler lays it out.
#include <cstring>

#include "toolkit/gui/win32/Win32Peers.h"

namespace gui::win32 {

namespace {

class Reader {
public:
    Reader(const void* data, std::size_t size, const String& name)
        : data_(static_cast<const unsigned char*>(data)), size_(size), name_(name) {}

    WORD word() {
        WORD value;
        take(&value, sizeof value);
        return value;
    }
    DWORD dword() {
        DWORD value;
        take(&value, sizeof value);
        return value;
    }
    short sword() { return static_cast<short>(word()); }

    // A 16-bit string up to its NUL, converted to the system code page.
    String wideString(WORD first) {
        std::wstring text;
        for (WORD c = first; c != 0; c = word()) text.push_back(static_cast<wchar_t>(c));
        if (text.empty()) return String();
        const int length = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                               nullptr, nullptr);
        String out(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr,
                            nullptr);
        return out;
    }

    // sz_Or_Ord: nothing, an ordinal, or a string.
    void nameOrOrdinal(WORD& ordinal, String& name) {
        const WORD first = word();
        ordinal = 0;
        name.clear();
        if (first == 0) return;
        if (first == 0xFFFF) {
            ordinal = word();
            return;
        }
        name = wideString(first);
    }

    String bytes(std::size_t count) {
        if (count > size_ - pos_) fail("creation data runs past the end");
        String out(reinterpret_cast<const char*>(data_ + pos_), count);
        pos_ += count;
        return out;
    }

    void align(std::size_t to) { pos_ = (pos_ + to - 1) / to * to; }

    [[noreturn]] void fail(const String& what) const {
        throw Exception("Window description " + name_ + " is malformed: " + what);
    }

private:
    void take(void* out, std::size_t count) {
        if (pos_ > size_ || count > size_ - pos_) fail("it ends too early");
        std::memcpy(out, data_ + pos_, count);
        pos_ += count;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    String name_;
};

}  // namespace

DialogTemplate ParseDialogTemplate(const void* data, std::size_t size, const String& resourceName) {
    Reader in(data, size, resourceName);
    DialogTemplate dialog;
    const WORD version = in.word();
    const WORD signature = in.word();
    if (version != 1 || signature != 0xFFFF) in.fail("not an extended dialog template (DIALOGEX)");
    in.dword();  // help id
    dialog.exStyle = in.dword();
    dialog.style = in.dword();
    const WORD count = in.word();
    dialog.x = in.sword();
    dialog.y = in.sword();
    dialog.cx = in.sword();
    dialog.cy = in.sword();
    WORD ordinal;
    String name;
    in.nameOrOrdinal(ordinal, name);  // menu
    if (ordinal != 0 || !name.empty()) in.fail("a menu is not supported");
    in.nameOrOrdinal(ordinal, name);  // window class
    if (ordinal != 0 || !name.empty()) in.fail("a custom dialog class is not supported");
    in.nameOrOrdinal(ordinal, dialog.caption);
    if ((dialog.style & (DS_SETFONT | DS_SHELLFONT)) == 0) in.fail("it names no font (DS_SETFONT)");
    dialog.pointSize = in.word();
    in.word();  // weight
    in.word();  // italic, character set
    WORD ignored;
    in.nameOrOrdinal(ignored, dialog.typeface);
    if (dialog.pointSize <= 0 || dialog.typeface.empty()) in.fail("its font has no size or no face");

    for (WORD i = 0; i < count; ++i) {
        in.align(4);
        ItemTemplate item;
        in.dword();  // help id
        item.exStyle = in.dword();
        item.style = in.dword();
        item.x = in.sword();
        item.y = in.sword();
        item.cx = in.sword();
        item.cy = in.sword();
        item.id = in.dword();
        in.nameOrOrdinal(item.classOrdinal, item.className);
        WORD titleOrdinal;
        in.nameOrOrdinal(titleOrdinal, item.title);
        const WORD extra = in.word();
        // The dialog manager steps over creation data in 16-bit words: an odd
        // length would make it read the next control from the wrong place.
        if (extra % 2 != 0) in.fail("the data of control " + std::to_string(item.id) + " has an odd length");
        item.data = in.bytes(extra);
        // The text ends at its NUL; the resource compiler may pad after it.
        const auto nul = item.data.find('\0');
        if (nul != String::npos) item.data.resize(nul);
        dialog.items.push_back(std::move(item));
    }
    return dialog;
}

int DialogUnitsToPixelsX(int units) { return MulDiv(units, 6, 4); }
int DialogUnitsToPixelsY(int units) { return MulDiv(units, 13, 8); }

}  // namespace gui::win32
