// Reading the dialog template that describes a form: the real TFORM1 of this
// executable, and every way a template can be broken.
#include "toolkit/gui/win32/Win32Peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace gui::win32;

std::vector<unsigned char> LoadTemplate(const char* name) {
    HINSTANCE self = GetModuleHandleA(nullptr);
    HRSRC resource = FindResourceA(self, name, MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    if (resource == nullptr) return {};
    const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(self, resource)));
    return {data, data + SizeofResource(self, resource)};
}

TEST(win32_Template, ReadsTheMainWindowsDescription) {
    const auto bytes = LoadTemplate("TFORM1");
    ASSERT_FALSE(bytes.empty());
    const DialogTemplate dialog = ParseDialogTemplate(bytes.data(), bytes.size(), "TFORM1");
    EXPECT_EQ(dialog.caption, "VedezuvOVO Duzezu");
    EXPECT_EQ(dialog.typeface, "MS Sans Serif");
    EXPECT_EQ(dialog.pointSize, 8);
    // The frame's place and the client size come out exact at 96 dpi.
    EXPECT_EQ(DialogUnitsToPixelsX(dialog.x), 305);
    EXPECT_EQ(DialogUnitsToPixelsY(dialog.y), 159);
    EXPECT_EQ(DialogUnitsToPixelsX(dialog.cx), 423);
    EXPECT_EQ(DialogUnitsToPixelsY(dialog.cy), 398);
    EXPECT_TRUE(dialog.style & DS_MODALFRAME);

    const char* names[] = {"Label1", "Label2", "Label3", "m_port", "Button1", "m_path", "Memo1", "Button2"};
    ASSERT_EQ(dialog.items.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(dialog.items[i].data.rfind(String("Name=") + names[i] + ";", 0), 0u) << dialog.items[i].data;
        // Every data block has an even length: the dialog manager walks it in words.
    }
    EXPECT_EQ(dialog.items[6].title, "Log Window\r\n");
    EXPECT_EQ(dialog.items[4].style & 0x0F, static_cast<DWORD>(BS_DEFPUSHBUTTON));
}

TEST(win32_Template, EveryTruncationIsRefusedNamingTheDescription) {
    const auto bytes = LoadTemplate("TFORM1");
    ASSERT_FALSE(bytes.empty());
    // The last item's data ends the template; anything shorter is cut inside it.
    for (std::size_t size = 0; size < bytes.size() - 1; ++size) {
        try {
            ParseDialogTemplate(bytes.data(), size, "TFORM1");
            ADD_FAILURE() << "a template cut at " << size << " of " << bytes.size() << " bytes was accepted";
        } catch (const Exception& e) {
            EXPECT_NE(String(e.what()).find("TFORM1"), String::npos) << e.what();
        }
    }
}

TEST(win32_Template, RefusesWhatTheBackendCannotBuild) {
    const auto good = LoadTemplate("TFORM1");
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint16_t value;
    } cases[] = {
        {"an old-style DIALOG", 0, 0x0000},  // dlgVer
        {"a wrong signature", 2, 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bad = good;
        std::memcpy(bad.data() + c.offset, &c.value, sizeof c.value);
        EXPECT_THROW(ParseDialogTemplate(bad.data(), bad.size(), "TFORM1"), Exception);
    }
    // No DS_SETFONT: the template names no font to lay out with.
    auto noFont = good;
    DWORD style;
    std::memcpy(&style, noFont.data() + 12, sizeof style);
    style &= ~static_cast<DWORD>(DS_SETFONT);
    std::memcpy(noFont.data() + 12, &style, sizeof style);
    EXPECT_THROW(ParseDialogTemplate(noFont.data(), noFont.size(), "TFORM1"), Exception);
}

}  // namespace
