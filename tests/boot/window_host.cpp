// window_host: the program's own window (TForm1 with the engine behind it) on
// Qt's offscreen platform, started the way an operator starts it: the port
// and share fields are filled in and "Start Server" is pressed. The boot
// tests use it to serve a virtual machine from the real program.
//
//   window_host --port P --dir DIR
//
// Prints "listening port=P" once the server is active, then each line of the
// window's log on standard output as the window shows it, so the caller can
// wait for a line while the server runs. At the end of standard input (the
// caller closes its end of a pipe) it prints the lines not yet printed and
// exits. An error box the window raises is closed and its text goes to
// standard error. New lines are found by their index in the log, which holds
// while the log stays under the window's cap on lines (a boot writes a few
// dozen).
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

// Prints the log's lines from index `from` on; returns the index after the last.
int printLog(TMemo* memo, int from = 0) {
    const int count = memo->Lines().Count();
    for (int i = from; i < count; ++i) std::printf("%s\n", memo->Lines()[i].c_str());
    std::fflush(stdout);
    return count;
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

    // The window adds its lines on this thread; each tick prints the new ones.
    int printed = 0;
    QTimer logStreamer;
    logStreamer.setInterval(20);
    QObject::connect(&logStreamer, &QTimer::timeout, [&printed] { printed = printLog(Form1->Memo1, printed); });
    logStreamer.start();

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input, &printed, &logStreamer] {
        char buf[256];
        if (::read(0, buf, sizeof buf) > 0) return;
        input.setEnabled(false);
        logStreamer.stop();
        printed = printLog(Form1->Memo1, printed);
        Application->Terminate();
    });
    Application->Run();
    return 0;
}
