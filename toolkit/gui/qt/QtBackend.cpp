// The window system on Qt Widgets: the QApplication, the message loop, posted
// calls and the error box.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

const char* const kDisplayHint =
    "A display is needed: run the program on a desktop (DISPLAY or WAYLAND_DISPLAY set), or set "
    "QT_QPA_PLATFORM=offscreen to run it without one.";

bool hasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt reads these to choose its window system; without any of them it would
// try X11 and end the process in abort(). Saying so here lets the entry
// point show the error and return.
void requireWindowSystem() {
    if (hasEnv("QT_QPA_PLATFORM") || hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY")) return;
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session != nullptr && std::strcmp(session, "wayland") == 0) return;  // Qt finds the default socket
    throw Exception(String("Cannot open the window: there is no display (DISPLAY is not set). ") + kDisplayHint);
}

QtMessageHandler previousHandler = nullptr;

// In force while QApplication is made. Qt ends the process in abort() when no
// window system can be started (a display that does not answer, a platform
// that does not exist), from code that cannot return an error. The message
// and the way out go on standard error, and the program ends as it always
// does, with exit code 0.
void startupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previousHandler != nullptr) previousHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "tftpserver: cannot open the window: %s\n%s\n", message.toLocal8Bit().constData(),
                 kDisplayHint);
    std::fflush(stderr);
    std::_Exit(0);
}

// The write end of the stop pipe: a signal handler may do no more than
// write(2) to it; the loop reads the other end.
int stopPipeWrite = -1;

extern "C" void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(stopPipeWrite, &byte, 1);  // full pipe: a stop is pending already
    errno = saved;
}

class QtBackend final : public Backend {
public:
    void Initialize() override {
        if (QApplication::instance() == nullptr) {
            requireWindowSystem();
            // The program takes no command line; Qt gets the executable's name
            // only. The application object is never destroyed: it lives as
            // long as the process, like the toolkit's Application.
            static int argc = 1;
            static char name[] = "tftpserver";
            static char* argv[] = {name, nullptr};
            previousHandler = qInstallMessageHandler(&startupMessage);
            new LoopApplication(argc, argv);
            qInstallMessageHandler(previousHandler);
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

    void WatchStopRequests(std::function<void()> stop) override {
        requireApplication();
        stop_ = std::move(stop);
        if (notifier_ != nullptr) return;  // watching already; the new stop serves
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Exception(String("Cannot watch for stop signals: ") + std::strerror(errno));
        stopPipeWrite = ends[1];
        notifier_ = new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier_, &QSocketNotifier::activated, [this, readEnd = ends[0]] {
            char bytes[64];
            while (read(readEnd, bytes, sizeof bytes) > 0) {
            }
            if (stop_) Application->Dispatch(nullptr, stop_);
        });
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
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
    std::function<void()> stop_;
    QSocketNotifier* notifier_ = nullptr;  // owned by the application object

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
