// The window system on Qt Widgets: the QApplication, the message loop, posted
// calls and the error box.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QThread>

#include <cstdio>

#include "toolkit/gui/Forms.h"
#include "toolkit/gui/GuiBackend.h"
#include "toolkit/gui/qt/QtPeers.h"

namespace gui::qt {

std::unique_ptr<FormPeer> createQtForm(const String& resourceName);

namespace {

// The loop's last line of defence. Program handlers are already run through
// TApplication::Dispatch where the backend calls them, which is where errors
// should be caught: Qt's own frames are not built to be unwound through. This
// catches what reaches the loop by any other way, shows it and carries on.
class LoopApplication : public QApplication {
public:
    LoopApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            Application->HandleException(nullptr);
            return false;
        }
    }
};

class QtBackend final : public Backend {
public:
    void Initialize() override {
        if (QApplication::instance() == nullptr) {
            // The program takes no command line; Qt gets the executable's name
            // only. The application object is never destroyed: it lives as
            // long as the process, like the toolkit's Application.
            static int argc = 1;
            static char name[] = "tftpserver";
            static char* argv[] = {name, nullptr};
            new LoopApplication(argc, argv);
        }
        // Windows' dialog face is rarely installed elsewhere; these have the
        // widths of Arial, close enough for captions sized for it to fit.
        QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "Arial", "Arimo", "DejaVu Sans"});
        // The main icon is embedded by the executable under this name.
        if (QFile::exists(":/icons/MAINICON")) QApplication::setWindowIcon(QIcon(":/icons/MAINICON"));
    }

    std::unique_ptr<FormPeer> CreateForm(const String& resourceName) override {
        requireApplication();
        return createQtForm(resourceName);
    }

    void Run() override {
        requireApplication();
        QApplication::exec();
    }

    void Terminate() override {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
    }

    void Post(std::function<void()> call) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    }

    void ShowErrorBox(const String& title, const String& message) override {
        if (QApplication::instance() == nullptr) {
            // Initialize failed or never ran: no box can be shown.
            std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
            return;
        }
        QMessageBox::critical(QApplication::activeWindow(), toQString(title), toQString(message));
    }

    String ApplicationTitle() const override {
        if (QCoreApplication::instance() == nullptr) return "tftpserver";
        return fromQString(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    }

private:
    static void requireApplication() {
        if (QApplication::instance() == nullptr) throw Exception("The application has not been initialised");
    }
};

}  // namespace
}  // namespace gui::qt

gui::Backend& gui::GetBackend() {
    // Never destroyed, for the same reason as the application object.
    static Backend* backend = new qt::QtBackend();
    return *backend;
}
