// The main window on the Win32 backend, under wine on a virtual display: the
// window the dialog resource TFORM1 describes, Enter for the default button,
// handler errors in the standard error box with the loop carrying on, and the
// log fed from many threads at once, and the window under a flood of the
// longest requests a datagram holds, served by the real engine.
#include "main_window/Unit1.h"
#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/win32/Win32Peers.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using gui::win32::hwndOf;

String textOf(HWND hwnd) {
    const int length = GetWindowTextLengthA(hwnd);
    String text(static_cast<std::size_t>(length) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(hwnd, text.data(), length + 1)));
    return text;
}

// The width the control's caption takes in the control's own font.
int captionWidth(HWND hwnd) {
    const String caption = textOf(hwnd);
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0)));
    SIZE extent{};
    GetTextExtentPoint32A(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return extent.cx;
}

// How many lines a static control breaks its caption into at its width, as
// DrawText with the control's word breaking lays it out.
int captionRows(HWND hwnd) {
    const String caption = textOf(hwnd);
    RECT client;
    GetClientRect(hwnd, &client);
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    RECT r{0, 0, client.right, 0};
    DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &r, DT_WORDBREAK | DT_CALCRECT | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return metrics.tmHeight > 0 ? static_cast<int>((r.bottom - r.top) / metrics.tmHeight) : 0;
}

class win32_Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Application->Initialize(); }

    void SetUp() override {
        form_ = new TForm1(nullptr);
        form_->Show();
    }
    void TearDown() override {
        // Stops the server if a test left it running, then the window.
        delete form_;
    }

    // Runs the message loop until the calls posted so far (and the messages
    // before them) have been handled.
    static void RunPending() {
        gui::GetBackend().Post([] { gui::GetBackend().Terminate(); });
        gui::GetBackend().Run();
    }

    TForm1* form_ = nullptr;
};

TEST_F(win32_Window, IsBuiltAsDescribed) {
    HWND window = hwndOf(*form_);
    EXPECT_EQ(form_->Caption(), "VedezuvOVO Duzezu");
    EXPECT_EQ(form_->Left(), 305);
    EXPECT_EQ(form_->Top(), 159);
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 423);
    EXPECT_EQ(client.bottom, 398);
    EXPECT_EQ(form_->ClientWidth(), 423);
    EXPECT_EQ(form_->ClientHeight(), 398);

    // Fixed dialog frame with the system menu and minimise only.
    const LONG style = GetWindowLongA(window, GWL_STYLE);
    const LONG exStyle = GetWindowLongA(window, GWL_EXSTYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
    EXPECT_EQ(form_->Font().Name(), "MS Sans Serif");
    EXPECT_EQ(form_->Font().Height(), -11);

    struct Row {
        TControl* control;
        TRect bounds;
        int tabOrder;
        const char* className;
    } rows[] = {
        {form_->Label1, {36, 56, 19, 13}, -1, "Static"},   {form_->Label2, {32, 100, 53, 13}, -1, "Static"},
        {form_->Label3, {0, 0, 423, 29}, -1, "Static"},    {form_->m_port, {64, 52, 121, 21}, 0, "Edit"},
        {form_->Button1, {208, 52, 117, 25}, 1, "Button"}, {form_->m_path, {64, 120, 121, 21}, 2, "Edit"},
        {form_->Memo1, {24, 176, 357, 181}, 3, "Edit"},    {form_->Button2, {304, 360, 75, 25}, 4, "Button"},
    };
    ASSERT_EQ(form_->Controls().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.control->Name());
        EXPECT_EQ(form_->Controls()[i], row.control);  // created in the described order
        TRect bounds = row.bounds;
        if (row.control == form_->Label1 || row.control == form_->Label2) {
            // Labels size themselves to their caption: as designed, or wider
            // when the face drawn here is wider than the designer's.
            bounds.Width = std::max(bounds.Width, captionWidth(hwndOf(*row.control)));
        }
        EXPECT_EQ(row.control->BoundsRect(), bounds);
        RECT r;
        HWND hwnd = hwndOf(*row.control);
        GetWindowRect(hwnd, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ((TRect{r.left, r.top, r.right - r.left, r.bottom - r.top}), bounds);
        EXPECT_EQ(row.control->TabOrder(), row.tabOrder);
        char cls[32] = {};
        GetClassNameA(hwnd, cls, sizeof cls);
        EXPECT_STRCASEEQ(cls, row.className);
        EXPECT_EQ(row.tabOrder >= 0, (GetWindowLongA(hwnd, GWL_STYLE) & WS_TABSTOP) != 0);
    }

    // Texts after the constructor, and the status line's own font.
    EXPECT_EQ(textOf(hwndOf(*form_->m_port)), "69");
    EXPECT_EQ(textOf(hwndOf(*form_->m_path)), "C:\\TFTP-Root");
    EXPECT_EQ(textOf(hwndOf(*form_->Button1)), "Start Server");
    EXPECT_EQ(textOf(hwndOf(*form_->Button2)), "Clean log");
    EXPECT_EQ(textOf(hwndOf(*form_->Label1)), "Port");
    EXPECT_EQ(textOf(hwndOf(*form_->Label2)), "Share Path");
    EXPECT_EQ(textOf(hwndOf(*form_->Label3)), "Status : TFTP Server Shutdown.");
    EXPECT_EQ(form_->Label3->Font().Height(), -24);
    EXPECT_EQ(form_->Label3->Font().Color(), clRed);
    EXPECT_EQ(form_->Label3->Font().Name(), "MS Sans Serif");
    EXPECT_EQ(form_->Label1->Font().Height(), -11);
    LOGFONTA statusFont{};
    GetObjectA(reinterpret_cast<HFONT>(SendMessageA(hwndOf(*form_->Label3), WM_GETFONT, 0, 0)), sizeof statusFont,
               &statusFont);
    EXPECT_EQ(statusFont.lfHeight, -24);
    EXPECT_STREQ(statusFont.lfFaceName, "MS Sans Serif");

    // Button1 is the dialog's default button; the log is a read-only,
    // vertically scrolling edit that starts with "Log Window" and an empty line.
    EXPECT_TRUE(form_->Button1->Default());
    EXPECT_FALSE(form_->Button2->Default());
    EXPECT_EQ(LOWORD(SendMessageA(window, DM_GETDEFID, 0, 0)), GetDlgCtrlID(hwndOf(*form_->Button1)));
    HWND memo = hwndOf(*form_->Memo1);
    const LONG memoStyle = GetWindowLongA(memo, GWL_STYLE);
    EXPECT_TRUE(memoStyle & ES_READONLY);
    EXPECT_TRUE(memoStyle & ES_MULTILINE);
    EXPECT_TRUE(memoStyle & WS_VSCROLL);
    EXPECT_FALSE(memoStyle & WS_HSCROLL);
    EXPECT_TRUE(form_->Memo1->ReadOnly());
    EXPECT_EQ(textOf(memo), "Log Window\r\n");
    EXPECT_EQ(SendMessageA(memo, EM_GETLINECOUNT, 0, 0), 2);
    EXPECT_EQ(form_->Memo1->Lines().Count(), 2);
}

TEST_F(win32_Window, LabelsShowTheirWholeCaption) {
    // "Share Path" is wider in the face wine substitutes for "MS Sans Serif"
    // than the 53 pixels it was designed in; cut to its width the static
    // control would wrap "Path" below its one visible line.
    for (TLabel* label : {form_->Label1, form_->Label2, form_->Label3}) {
        SCOPED_TRACE(label->Name());
        HWND hwnd = hwndOf(*label);
        RECT client;
        GetClientRect(hwnd, &client);
        EXPECT_GE(client.right, captionWidth(hwnd));
        EXPECT_EQ(captionRows(hwnd), 1);
    }
    // A caption set later is fitted too.
    form_->Label2->SetCaption("Share Path, somewhat longer");
    EXPECT_GE(form_->Label2->BoundsRect().Width, captionWidth(hwndOf(*form_->Label2)));
    EXPECT_EQ(captionRows(hwndOf(*form_->Label2)), 1);
}

TEST_F(win32_Window, EnterInTheLogStartsNothing) {
    int clicks = 0;
    form_->Button1->OnClick = [&](TObject*) { ++clicks; };
    HWND memo = hwndOf(*form_->Memo1);
    EXPECT_TRUE(GetWindowLongA(memo, GWL_STYLE) & ES_WANTRETURN);
    const String before = textOf(memo);
    SetFocus(memo);
    // As the keyboard delivers it: the key down, its character, the key up.
    PostMessageA(memo, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageA(memo, WM_CHAR, '\r', 1);
    PostMessageA(memo, WM_KEYUP, VK_RETURN, 0xC0000001);
    RunPending();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(textOf(memo), before);
    EXPECT_EQ(GetFocus(), memo);
}

TEST_F(win32_Window, EnterInEitherFieldClicksTheDefaultButton) {
    int clicks = 0;
    form_->Button1->OnClick = [&](TObject*) { ++clicks; };
    for (TEdit* field : {form_->m_port, form_->m_path}) {
        SCOPED_TRACE(field->Name());
        HWND edit = hwndOf(*field);
        SetFocus(edit);
        const int before = clicks;
        PostMessageA(edit, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageA(edit, WM_KEYUP, VK_RETURN, 0xC0000001);
        RunPending();
        EXPECT_EQ(clicks, before + 1);
    }
    // A disabled default button is not clicked.
    form_->Button1->SetEnabled(false);
    SetFocus(hwndOf(*form_->m_port));
    PostMessageA(hwndOf(*form_->m_port), WM_KEYDOWN, VK_RETURN, 1);
    RunPending();
    EXPECT_EQ(clicks, 2);
}

// Watches for the standard error box of this process and dismisses it,
// recording its message.
class BoxWatcher {
public:
    BoxWatcher() : thread_([this] { watch(); }) {}
    ~BoxWatcher() {
        stop_ = true;
        thread_.join();
    }
    std::vector<String> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    void watch() {
        const String title = Application->Title();
        while (!stop_) {
            HWND box = FindWindowA("#32770", title.c_str());
            if (box != nullptr && IsWindowVisible(box)) {
                char text[1024] = {};
                GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
                {
                    std::lock_guard lock(mutex_);
                    messages_.push_back(text);
                }
                SendMessageA(box, WM_COMMAND, IDOK, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<String> messages_;
    std::thread thread_;
};

TEST_F(win32_Window, AHandlerErrorIsShownAndTheLoopCarriesOn) {
    BoxWatcher watcher;
    int clicks = 0;
    form_->Button1->OnClick = [&](TObject*) {
        ++clicks;
        if (clicks == 1) throw EConvertError("'x' is not a valid integer value");
        if (clicks == 2) throw 42;  // not of the exception family: an empty message
    };
    // One click at a time: the error box's own modal loop would otherwise
    // run the next click and stack its box on top of the first.
    for (int i = 0; i < 3; ++i) {
        PostMessageA(hwndOf(*form_->Button1), BM_CLICK, 0, 0);
        RunPending();
    }
    bool after = false;
    gui::GetBackend().Post([&] { after = true; });
    RunPending();
    EXPECT_EQ(clicks, 3);
    EXPECT_TRUE(after);
    EXPECT_EQ(watcher.messages(), (std::vector<String>{"'x' is not a valid integer value", ""}));
}

TEST_F(win32_Window, LinesFromManyThreadsArriveWholeAndInOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                form_->Memo1->Lines().Add("[T" + std::to_string(t) + "]\tline " + std::to_string(i));
        });
    // The window thread keeps running its loop meanwhile; no Add waits for it.
    std::thread joiner([&] {
        for (auto& w : writers) w.join();
        gui::GetBackend().Post([] { gui::GetBackend().Terminate(); });
    });
    gui::GetBackend().Run();
    joiner.join();
    RunPending();

    HWND memo = hwndOf(*form_->Memo1);
    ASSERT_EQ(form_->Memo1->Lines().Count(), 2 + kThreads * kLines);
    EXPECT_EQ(SendMessageA(memo, EM_GETLINECOUNT, 0, 0), 2 + kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (int i = 2; i < form_->Memo1->Lines().Count(); ++i) {
        const String line = form_->Memo1->Lines()[i];
        const int t = line[2] - '0';
        ASSERT_EQ(line, "[T" + std::to_string(t) + "]\tline " + std::to_string(next[t])) << i;
        ++next[t];
    }
    // The control shows exactly the list.
    String expected = form_->Memo1->Lines().Text();
    expected.resize(expected.size() - 2);  // the list ends every line; the control has no final break
    EXPECT_EQ(textOf(memo), expected);

    // Clean log leaves the one header line.
    form_->Button2->Click();
    EXPECT_EQ(textOf(memo), "Log Window ");
    form_->Memo1->Lines().Add("next");
    RunPending();
    EXPECT_EQ(textOf(memo), "Log Window \r\nnext");
}

TEST_F(win32_Window, TheLogFoldsRepeatsAndKeepsTheNewestLines) {
    HWND memo = hwndOf(*form_->Memo1);
    for (int i = 0; i < 3; ++i) form_->Memo1->Lines().Add("[UDP Read] \t192.0.2.7");
    RunPending();
    form_->Memo1->Lines().Add("[UDP Read] \t192.0.2.7");  // rewrites the count in place
    form_->Memo1->Lines().Add("other");
    RunPending();
    EXPECT_EQ(textOf(memo), "Log Window\r\n\r\n[UDP Read] \t192.0.2.7\r\n... repeated 3 times\r\nother");

    const int kMax = static_cast<int>(TMemo::kMaxLines);
    std::thread writer([this, kMax] {
        for (int i = 0; i < kMax + 100; ++i) form_->Memo1->Lines().Add("line " + std::to_string(i));
    });
    writer.join();
    RunPending();
    ASSERT_EQ(form_->Memo1->Lines().Count(), kMax);
    EXPECT_EQ(form_->Memo1->Lines()[0], "line 100");
    EXPECT_EQ(form_->Memo1->Lines()[kMax - 1], "line " + std::to_string(kMax + 99));
    String expected = form_->Memo1->Lines().Text();
    expected.resize(expected.size() - 2);
    EXPECT_EQ(textOf(memo), expected);
    EXPECT_EQ(SendMessageA(memo, EM_GETLINECOUNT, 0, 0), kMax);
}

TEST_F(win32_Window, TheLogFollowsItsEndOnlyWhenScrolledThere) {
    HWND memo = hwndOf(*form_->Memo1);
    for (int i = 0; i < 100; ++i) form_->Memo1->Lines().Add("line " + std::to_string(i));
    RunPending();
    const LRESULT atEnd = SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0);
    EXPECT_GT(atEnd, 50);  // followed the end

    SendMessageA(memo, WM_VSCROLL, SB_TOP, 0);
    ASSERT_EQ(SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    for (int i = 0; i < 20; ++i) form_->Memo1->Lines().Add("more " + std::to_string(i));
    RunPending();
    EXPECT_EQ(SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0), 0);  // the reader stays put

    SendMessageA(memo, WM_VSCROLL, SB_BOTTOM, 0);
    const LRESULT bottom = SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0);
    form_->Memo1->Lines().Add("last");
    RunPending();
    EXPECT_GE(SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0), bottom);
    EXPECT_EQ(form_->Memo1->Lines()[form_->Memo1->Lines().Count() - 1], "last");
}

// A UDP port free on 127.0.0.1 at the time of asking.
std::uint16_t freeUdpPort() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// A read request of 65,000 bytes for name: thousands of options of bytes
// that are control characters in every code page (each prints as a
// four-character escape); nonce makes each distinct.
std::string longRequest(const std::string& name, int nonce) {
    std::string r("\x00\x01", 2);
    r += name + '\0' + "octet" + '\0';
    for (int k = 0; r.size() < 65'000 - 48; ++k) {
        r += "x" + std::to_string(nonce) + "-" + std::to_string(k) + std::string(12, '\x1B') + '\0';
        r += std::string(20, '\x7F') + '\0';
    }
    return r;
}

// Long requests from 64 loopback addresses (wine may send them all from
// 127.0.0.1) until stop; at most 256 wait for their first answer, so that
// the server's own flood guard lets most through.
class LongRequestFlood {
public:
    explicit LongRequestFlood(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~LongRequestFlood() {
        stop = true;
        thread_.join();
    }
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};

private:
    void run(std::uint16_t port) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        std::vector<SOCKET> sockets;
        for (int i = 0; i < 64; ++i) {
            SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000101 + static_cast<u_long>(i));  // 127.0.1.1 and on
            u_long nonBlocking = 1;
            if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ioctlsocket(s, FIONBIO, &nonBlocking) == 0)
                sockets.push_back(s);
            else if (s != INVALID_SOCKET)
                closesocket(s);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int answered = 0;
        static char answer[65536];
        for (int i = 0; !stop && !sockets.empty();) {
            if (sent - answered < 256) {
                const std::string request = longRequest("pxelinux.0", i);
                sendto(sockets[static_cast<std::size_t>(i) % sockets.size()], request.data(),
                       static_cast<int>(request.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++sent;
                ++i;
                continue;
            }
            fd_set readable;
            FD_ZERO(&readable);
            for (SOCKET s : sockets) FD_SET(s, &readable);
            timeval wait{0, 100'000};
            // No answer for a while (a stopped server sends none): go on.
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0) answered = sent - 128;
            for (SOCKET s : sockets)
                while (recv(s, answer, sizeof answer, 0) > 0) ++answered;
        }
        for (SOCKET s : sockets) closesocket(s);
        WSACleanup();
    }
    std::thread thread_;
};

// Runs the message loop until done() holds, checked in a posted call that
// posts itself again (a timer would wait behind the posted calls), or
// until the deadline.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool met = false;
    std::function<void()> check = [&] {
        met = done();
        if (met || std::chrono::steady_clock::now() > end) gui::GetBackend().Terminate();
        else gui::GetBackend().Post(check);
    };
    gui::GetBackend().Post(check);
    gui::GetBackend().Run();
    return met;
}

TEST_F(win32_Window, AFloodOfLongRequestsStaysWithinTheBoundAndStopsAtOnce) {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    const String share = String(temp) + "tftp-log-flood-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(share.c_str(), nullptr);
    std::ofstream(share + "\\pxelinux.0", std::ios::binary) << std::string(1000, 'p');
    form_->m_path->SetText(share);
    for (int attempt = 0; attempt < 5 && !form_->TFTPServer->Active(); ++attempt) {
        form_->m_port->SetText(std::to_string(freeUdpPort()));
        form_->Button1Click(form_->Button1);
    }
    ASSERT_TRUE(form_->TFTPServer->Active());
    const auto port = static_cast<std::uint16_t>(std::stoi(form_->m_port->Text()));

    // Every line within its cap, the log within its budget and past three
    // quarters of it (the oldest lines left), the control's text the log's;
    // during the flood, its long requests among the lines.
    const auto expectWithinBounds = [&](bool duringTheFlood) {
        // One snapshot: while the flood runs, every read of the list moves
        // the lines waiting for it in.
        const String text = form_->Memo1->Lines().Text();
        std::size_t bytes = 0;
        std::size_t longest = 0;
        int requestLines = 0;
        for (const String& line : TStrings::SplitLines(text)) {
            bytes += line.size();
            longest = std::max(longest, line.size());
            if (line.find("Read request from 127.0.") != String::npos && line.find("more options)") != String::npos)
                ++requestLines;
        }
        EXPECT_LE(longest, TMemo::kMaxLineBytes);
        EXPECT_LE(bytes, TMemo::kMaxBytes);
        EXPECT_GT(bytes, TMemo::kMaxBytes / 2);
        if (duringTheFlood) EXPECT_GT(requestLines, 50);
        EXPECT_EQ(textOf(hwndOf(*form_->Memo1)) + "\r\n", text);
    };

    {
        LongRequestFlood flood(port);
        // Until the flood's lines have passed the log's budget in bytes (the
        // oldest lines left), then a click on Shutdown while it goes on.
        ASSERT_TRUE(runUntil([&] { return form_->Memo1->Lines()[0] != "Log Window"; }, std::chrono::seconds(120)))
            << flood.sent << " requests sent";
        std::printf("[ figures  ] budget reached after %d requests\n", flood.sent.load());
        expectWithinBounds(true);
        const auto clicked = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point seen, stopped;
        const TNotifyEvent toggle = form_->Button1->OnClick;
        form_->Button1->OnClick = [&](TObject* sender) {
            seen = std::chrono::steady_clock::now();
            toggle(sender);
            stopped = std::chrono::steady_clock::now();
        };
        PostMessageA(hwndOf(*form_->Button1), BM_CLICK, 0, 0);
        // A fault bound, not a speed target: without the log's bounds the
        // window took minutes to see the click (wine on a loaded machine
        // takes a few seconds to end a thousand transfers).
        EXPECT_TRUE(runUntil([&] { return !form_->TFTPServer->Active(); }, std::chrono::seconds(10)))
            << "Shutdown did not take effect within 10 s of the click";
        const auto ms = [](auto d) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        std::printf("[ figures  ] the click reached its handler %lld ms after it was posted, the stop took %lld ms; "
                    "%d long requests sent\n",
                    ms(seen - clicked), ms(stopped - seen), flood.sent.load());
    }
    RunPending();
    // After the stop too (its lines of aborted transfers pushed the oldest out).
    expectWithinBounds(false);
    DeleteFileA((share + "\\pxelinux.0").c_str());
    RemoveDirectoryA(share.c_str());
}

TEST_F(win32_Window, StatusColourAndDisabledFieldsAreWhatTheHandlersSet) {
    form_->Label3->Font().SetColor(clGreen);
    EXPECT_EQ(form_->Label3->Font().Color(), clGreen);
    // The colour the label draws with, as the dialog asks for it.
    HWND label = hwndOf(*form_->Label3);
    HDC dc = GetDC(label);
    SendMessageA(hwndOf(*form_), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label));
    EXPECT_EQ(GetTextColor(dc), RGB(0, 128, 0));
    ReleaseDC(label, dc);

    form_->m_port->SetEnabled(false);
    EXPECT_FALSE(IsWindowEnabled(hwndOf(*form_->m_port)));
    form_->m_port->SetText("1069");
    EXPECT_EQ(form_->m_port->Text(), "1069");  // still readable and writable by the program
}

}  // namespace
