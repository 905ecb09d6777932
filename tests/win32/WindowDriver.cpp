// Drives the real program's window from outside, as an operator would, for the
// end-to-end test: run under wine beside tftpserver.exe, on the same display.
// One command a run; results on stdout, failures on stderr with exit code 1.
//
//   wait-window                 the window appears; prints its geometry
//   free-port                   an unused UDP port on 127.0.0.1
//   set-port TEXT / set-path TEXT
//   click-start                 clicks Button1 (BM_CLICK)
//   click-clean                 clicks Button2, "Clean log"
//   wait-log-count TEXT N       the log has at least N lines that read TEXT
//                               (deadline 20 s)
//   wait-status TEXT            the status line reads TEXT (deadline 20 s)
//   wait-color COLOR            the status line's text is drawn in COLOR ("red",
//                               "green"; deadline 20 s)
//   log                         the log's text
//   hold PATH                   opens PATH as a download does (read, deny
//                               writers), prints "held", keeps it until stdin ends
//   hold-write PATH             the same as a writer that lets others read
//   close                       closes the window (WM_CLOSE)
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kCaption = "VedezuvOVO Duzezu";
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "WindowDriver: %s\n", what.c_str());
    std::exit(1);
}

// Polls until ready() holds or the deadline passes: the window lives in
// another process, whose changes send us no event.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// Shown, not merely created: the program places and fills the window before
// it shows it.
HWND findForm() {
    HWND form = FindWindowA(nullptr, kCaption);
    return form != nullptr && IsWindowVisible(form) ? form : nullptr;
}

HWND requireForm() {
    HWND form = nullptr;
    if (!waitFor([&] { return (form = findForm()) != nullptr; }, std::chrono::seconds(30)))
        fail(std::string("no window captioned \"") + kCaption + "\"");
    return form;
}

std::string textOf(HWND hwnd) {
    char buffer[65536];
    const LRESULT n = SendMessageA(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string classOf(HWND hwnd) {
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// The form's controls by what an operator sees: the edit fields in the order
// of their position (port above path), the button by caption, the status
// line as the label at the top, the log as the multi-line edit.
struct Controls {
    HWND port = nullptr, path = nullptr, button1 = nullptr, button2 = nullptr, status = nullptr, log = nullptr;
};

struct Found {
    HWND hwnd;
    RECT rect;
    std::string cls;
    LONG style;
};

BOOL CALLBACK collect(HWND child, LPARAM param) {
    auto* list = reinterpret_cast<std::vector<Found>*>(param);
    RECT r;
    GetWindowRect(child, &r);
    list->push_back({child, r, classOf(child), GetWindowLongA(child, GWL_STYLE)});
    return TRUE;
}

Controls controlsOf(HWND form) {
    Controls c;
    std::vector<Found> all;
    EnumChildWindows(form, &collect, reinterpret_cast<LPARAM>(&all));
    POINT origin{0, 0};
    ClientToScreen(form, &origin);
    std::vector<std::pair<int, HWND>> edits, buttons;
    for (const auto& f : all) {
        const int top = f.rect.top - origin.y;
        if (lstrcmpiA(f.cls.c_str(), "Edit") == 0) {
            if (f.style & ES_MULTILINE) c.log = f.hwnd;
            else edits.emplace_back(top, f.hwnd);
        } else if (lstrcmpiA(f.cls.c_str(), "Button") == 0) {
            buttons.emplace_back(top, f.hwnd);
        } else if (lstrcmpiA(f.cls.c_str(), "Static") == 0 && top == 0) {
            c.status = f.hwnd;
        }
    }
    std::sort(edits.begin(), edits.end());
    std::sort(buttons.begin(), buttons.end());
    if (edits.size() == 2) {
        c.port = edits[0].second;
        c.path = edits[1].second;
    }
    if (buttons.size() == 2) {
        c.button1 = buttons[0].second;
        c.button2 = buttons[1].second;
    }
    if (!c.port || !c.path || !c.button1 || !c.button2 || !c.status || !c.log)
        fail("the window lacks one of its controls");
    return c;
}

// The dominant non-background colour of the status line, as drawn on the
// screen (read from the screen, since another process's window DC shows
// nothing of it under wine).
std::string statusColor(HWND status) {
    RECT r;
    GetWindowRect(status, &r);
    HDC screen = GetDC(nullptr);
    std::map<COLORREF, int> seen;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            const COLORREF c = GetPixel(screen, x, y);
            if (c != CLR_INVALID) ++seen[c];
        }
    ReleaseDC(nullptr, screen);
    // The most frequent colour is the background; the text's is the next.
    std::vector<std::pair<int, COLORREF>> ranked;
    for (const auto& [color, count] : seen) ranked.emplace_back(count, color);
    std::sort(ranked.rbegin(), ranked.rend());
    if (ranked.size() < 2) return "blank";
    const COLORREF text = ranked[1].second;
    if (text == RGB(255, 0, 0)) return "red";
    if (text == RGB(0, 128, 0)) return "green";
    char rgb[32];
    std::snprintf(rgb, sizeof rgb, "%d,%d,%d", GetRValue(text), GetGValue(text), GetBValue(text));
    return rgb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: WindowDriver COMMAND [ARGUMENT]");
    const std::string command = argv[1];
    const std::string argument = argc > 2 ? argv[2] : "";

    if (command == "free-port") {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot bind a UDP socket");
        int len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("%u\n", ntohs(a.sin_port));
        closesocket(s);
        return 0;
    }
    if (command == "hold" || command == "hold-write") {
        const bool write = command == "hold-write";
        HANDLE h = CreateFileA(argument.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                               write ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) fail("cannot open " + argument + ": error " + std::to_string(GetLastError()));
        std::printf("held\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        CloseHandle(h);
        return 0;
    }

    HWND form = requireForm();
    if (command == "wait-window") {
        RECT frame, client;
        GetWindowRect(form, &frame);
        GetClientRect(form, &client);
        const LONG style = GetWindowLongA(form, GWL_STYLE);
        std::printf("frame %ld,%ld,%ld,%ld client %ldx%ld", frame.left, frame.top, frame.right, frame.bottom,
                    client.right, client.bottom);
        std::printf(" sysmenu %d minimize %d maximize %d sizable %d\n", (style & WS_SYSMENU) != 0,
                    (style & WS_MINIMIZEBOX) != 0, (style & WS_MAXIMIZEBOX) != 0, (style & WS_THICKFRAME) != 0);
        return 0;
    }
    const Controls c = controlsOf(form);
    if (command == "set-port" || command == "set-path") {
        SendMessageA(command == "set-port" ? c.port : c.path, WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(argument.c_str()));
    } else if (command == "click-start") {
        // Posted, not sent: the click's handler may show a modal box, and this
        // program must not wait on it.
        PostMessageA(c.button1, BM_CLICK, 0, 0);
    } else if (command == "click-clean") {
        PostMessageA(c.button2, BM_CLICK, 0, 0);
    } else if (command == "wait-log-count") {
        const int wanted = argc > 3 ? std::atoi(argv[3]) : 1;
        auto count = [&] {
            const std::string log = textOf(c.log);
            int n = 0;
            std::size_t start = 0;
            while (start <= log.size()) {
                std::size_t end = log.find("\r\n", start);
                if (end == std::string::npos) end = log.size();
                if (log.compare(start, end - start, argument) == 0) ++n;
                start = end + 2;
            }
            return n;
        };
        if (!waitFor([&] { return count() >= wanted; }, std::chrono::seconds(20)))
            fail("the log has " + std::to_string(count()) + " lines \"" + argument + "\", not " +
                 std::to_string(wanted));
        std::printf("%d\n", count());
    } else if (command == "wait-status") {
        if (!waitFor([&] { return textOf(c.status) == argument; }, std::chrono::seconds(20)))
            fail("status line reads \"" + textOf(c.status) + "\", not \"" + argument + "\"");
        std::printf("%s | button \"%s\" | port field %s | path field %s\n", textOf(c.status).c_str(),
                    textOf(c.button1).c_str(), IsWindowEnabled(c.port) ? "enabled" : "disabled",
                    IsWindowEnabled(c.path) ? "enabled" : "disabled");
    } else if (command == "wait-color") {
        // The repaint follows the change of text a little later.
        if (!waitFor([&] { return statusColor(c.status) == argument; }, std::chrono::seconds(20)))
            fail("status line is drawn in " + statusColor(c.status) + ", not " + argument);
        std::printf("%s\n", argument.c_str());
    } else if (command == "log") {
        std::printf("%s\n", textOf(c.log).c_str());
    } else if (command == "close") {
        PostMessageA(form, WM_CLOSE, 0, 0);
    } else {
        fail("unknown command " + command);
    }
    return 0;
}
