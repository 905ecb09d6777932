#pragma once
// Helpers of the window tests: waiting on the event loop with a deadline, and
// watching the error box.
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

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

/// A UDP port free on every local address at the time of asking.
inline std::uint16_t freeUdpPort() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (fd >= 0) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        length = sizeof *a6;
    } else {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *a4;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return 0;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = address.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    close(fd);
    return port;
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
