// window_host: the program's own window (TForm1 with the engine behind it) on
// Qt's offscreen platform, started the way an operator starts it: the port
// and share fields are filled in and "Start Server" is pressed. The boot
// tests use it to serve a virtual machine from the real program.
//
//   window_host --port P --dir DIR
//
// Prints "listening port=P" once the server is active. At the end of standard
// input (the caller closes its end of a pipe) it prints every line of the
// window's log on standard output and exits. An error box the window raises
// is closed and its text goes to standard error.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "main_window/Unit1.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/gui/qt/QtPeers.h"

namespace {

void printLog(TMemo* memo) {
    for (int i = 0; i < memo->Lines().Count(); ++i) std::printf("%s\n", memo->Lines()[i].c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string port, dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = argv[++i];
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: window_host --port P --dir DIR\n");
            return 2;
        }
    }
    if (port.empty() || dir.empty()) {
        std::fprintf(stderr, "window_host: --port and --dir are required\n");
        return 2;
    }

    Application->Initialize();
    Application->CreateForm<TForm1>(&Form1);

    // A modal box would wait for a click nobody makes: each tick closes the
    // one showing and reports its text.
    QTimer boxCloser;
    boxCloser.setInterval(10);
    QObject::connect(&boxCloser, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        std::fprintf(stderr, "window_host: error box: %s\n", box->text().toUtf8().constData());
        box->done(QMessageBox::Ok);
    });
    boxCloser.start();

    Form1->m_port->SetText(port);
    Form1->m_path->SetText(dir);
    auto* start = qobject_cast<QAbstractButton*>(gui::qt::widgetOf(*Form1->Button1));
    if (start == nullptr) {
        std::fprintf(stderr, "window_host: the start button is not a push button\n");
        return 1;
    }
    start->click();
    if (!Form1->TFTPServer->Active()) {
        std::fprintf(stderr, "window_host: the server did not start; the window's log:\n");
        printLog(Form1->Memo1);
        return 1;
    }
    std::printf("listening port=%s\n", port.c_str());
    std::fflush(stdout);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buf[256];
        if (::read(0, buf, sizeof buf) > 0) return;
        input.setEnabled(false);
        printLog(Form1->Memo1);
        Application->Terminate();
    });
    Application->Run();
    return 0;
}
