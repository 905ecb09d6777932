// FAKE_FORM modes:
//   close      the window closes itself once the loop runs; prints the sizes
//              of the window icon as "ICON <w>x<h>"
//   exception  the constructor throws an Exception
//   std        the constructor throws a std::runtime_error
//   foreign    the constructor throws an int
//   handler    a handler run by the loop throws; the window then closes
// Every error box is printed to stdout as "BOX <title>|<text>" and dismissed.
#include "Unit1.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "toolkit/gui/GuiBackend.h"

TForm1* Form1 = nullptr;

namespace {
void watchBoxes() {
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        std::printf("BOX %s|%s\n", box->windowTitle().toUtf8().constData(), box->text().toUtf8().constData());
        std::fflush(stdout);
        box->done(QMessageBox::Ok);
    });
    timer->start();
}
}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner, "TFORM1") {
    watchBoxes();
    const char* env = std::getenv("FAKE_FORM");
    const String mode = env != nullptr ? env : "close";
    if (mode == "close") {
        for (const QSize& size : QApplication::windowIcon().availableSizes())
            std::printf("ICON %dx%d\n", size.width(), size.height());
    }
    if (mode == "exception") throw Exception("window creation failed");
    if (mode == "std") throw std::runtime_error("a standard library error");
    if (mode == "foreign") throw 42;
    gui::GetBackend().Post([this, mode] {
        // Dispatch returns once the box is dismissed; the loop is still running.
        if (mode == "handler") Application->Dispatch(this, [] { throw Exception("handler failed"); });
        Close();
    });
}
