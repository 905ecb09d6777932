#pragma once
// Helpers of the window tests: waiting on the event loop with a deadline, and
// watching the error box.
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <chrono>

#include "toolkit/gui/qt/QtPeers.h"

/// The toolkit's text as a QString.
inline QString q(const String& s) { return gui::qt::toQString(s); }

/// Runs the event loop until pred holds; false when the deadline passed first.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

/// Records and dismisses the application's modal error boxes, so a test can
/// see what the real QMessageBox showed without anyone pressing OK.
class BoxWatcher : public QObject {
public:
    BoxWatcher() {
        // A box runs its own modal loop, which still delivers timers: each tick
        // looks for it and closes it once its text is recorded.
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            texts.append(box->text());
            titles.append(box->windowTitle());
            icons.append(box->icon());
            box->done(QMessageBox::Ok);
        });
        timer_.start();
    }

    QStringList texts;
    QStringList titles;
    QList<QMessageBox::Icon> icons;

private:
    QTimer timer_;
};
