#pragma once
// Records and dismisses the application's modal error boxes, so a test can see
// what the real QMessageBox showed without anyone pressing OK.
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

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
