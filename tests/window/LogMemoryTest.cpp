// The log's memory: the real window on the offscreen platform.
//
// When memory runs out: the process's allocations of one chosen size fail on
// demand. Only the log's own copies of a line have that size (a line of
// kLineLength characters), so Qt's allocations go on working while the log's
// fail: Add on an engine thread and the batch on the window thread must drop
// the line, say so once memory is back, and never throw to the caller or the
// loop.
//
// Under a flood of the longest requests a datagram holds, served by the real
// engine on loopback: the log stays within its bounds in bytes, and a click
// on Shutdown takes effect while the flood goes on.
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>

#include "LongRequestFlood.h"
#include "TestSupport.h"
#include "main_window/Unit1.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/gui/qt/QtPeers.h"

namespace {

constexpr std::size_t kLineLength = 1000;
// A std::string of kLineLength characters asks for its characters and a NUL.
std::atomic<std::size_t> failingSize{0};

void* allocate(std::size_t size) {
    if (size != 0 && size == failingSize.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using gui::qt::widgetOf;

class FailingAllocations {
public:
    FailingAllocations() { failingSize = kLineLength + 1; }
    ~FailingAllocations() { failingSize = 0; }
};

String bigLine(char c) { return String(kLineLength, c); }

QStringList modelLines(TMemo* memo) {
    QStringList lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines << q(memo->Lines()[i]);
    return lines;
}

QStringList shownLines(TMemo* memo) {
    return qobject_cast<QPlainTextEdit*>(widgetOf(*memo))->toPlainText().split('\n');
}

// The bytes of the log's lines.
std::size_t logBytes(TMemo* memo) {
    std::size_t bytes = 0;
    for (int i = 0; i < memo->Lines().Count(); ++i) bytes += memo->Lines()[i].size();
    return bytes;
}

}  // namespace

class LogMemoryTest : public QObject {
    Q_OBJECT

private:
    TForm1* form = nullptr;

private slots:
    void init() {
        form = new TForm1(Application);
        form->Show();
        form->Memo1->Lines().SetText("Log Window\n\n");
    }

    void cleanup() {
        delete form;
        form = nullptr;
    }

    void addOnAnEngineThreadDropsTheLine() {
        const std::vector<String> big{bigLine('a'), bigLine('b'), bigLine('c')};
        {
            FailingAllocations failing;
            // An exception here would reach the engine's handler thread.
            auto writer = std::async(std::launch::async, [&] {
                for (const String& line : big) form->Memo1->Lines().Add(line);
                form->Memo1->Lines().Add("short lines still fit");
            });
            QCOMPARE(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            writer.get();
            form->Memo1->FlushLines();
        }
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window", "", "... 3 lines not logged: out of memory",
                                                       "short lines still fit"}));
        // Memory is back: the loss was said once, new lines come as usual.
        form->Memo1->Lines().Add(bigLine('d'));
        form->Memo1->Lines().Add("next");
        form->Memo1->FlushLines();
        QCOMPARE(modelLines(form->Memo1).mid(4), QStringList({q(bigLine('d')), "next"}));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));
    }

    void theBatchOnTheWindowThreadDropsTheLine() {
        BoxWatcher boxes;
        // Stored while memory lasts, moved in by the posted batch once it
        // has run out: the batch runs in the event loop, where an exception
        // would end in the error box (or in Qt's frames).
        std::async(std::launch::async, [this] {
            for (char c : {'a', 'b'}) form->Memo1->Lines().Add(bigLine(c));
        }).get();
        {
            FailingAllocations failing;
            QTest::qWait(50);  // the loop runs the posted batch
        }
        QVERIFY(waitFor([&] { return modelLines(form->Memo1).size() == 2; }));
        QCOMPARE(boxes.texts, QStringList{});
        form->Memo1->Lines().Add("memory is back");
        QVERIFY(waitFor([&] { return shownLines(form->Memo1).size() == 4; }));
        QCOMPARE(modelLines(form->Memo1),
                 QStringList({"Log Window", "", "... 2 lines not logged: out of memory", "memory is back"}));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));
        // The window still answers.
        QTest::mouseClick(widgetOf(*form->Button2), Qt::LeftButton);
        QCOMPARE(modelLines(form->Memo1), QStringList{"Log Window "});
        QCOMPARE(boxes.texts, QStringList{});
    }

    void aFloodOfLongRequestsStaysWithinTheBoundAndStopsAtOnce() {
        QTemporaryDir share;
        QVERIFY(share.isValid());
        std::ofstream(share.filePath("pxelinux.0").toStdString(), std::ios::binary) << std::string(1000, 'p');
        form->m_path->SetText(gui::qt::fromQString(share.path()));
        std::uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && !form->TFTPServer->Active(); ++attempt) {
            port = freeUdpPort();
            form->m_port->SetText(std::to_string(port));
            form->Button1Click(form->Button1);
        }
        QVERIFY(form->TFTPServer->Active());

        // Requests until their lines have passed the log's budget (the
        // oldest lines left), then more for as long as the server answers.
        LongRequestFlood flood(port, 1'000'000);
        QVERIFY(waitFor([&] { return form->Memo1->Lines()[0] != "Log Window"; }, std::chrono::seconds(120)));
        QVERIFY2(!flood.finished, "the flood must still be running when Shutdown is clicked");

        // Clicked as the operator does: the press and release wait in the
        // event queue behind whatever the flood has queued there.
        QWidget* button = widgetOf(*form->Button1);
        const QPointF centre(button->width() / 2.0, button->height() / 2.0);
        const QPointF global = button->mapToGlobal(centre);
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, centre, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        // A fault bound, not a speed target: without the log's bounds the
        // window spent minutes on the flood's lines before it saw the click.
        QVERIFY2(waitFor([&] { return !form->TFTPServer->Active(); }, std::chrono::seconds(5)),
                 "Shutdown did not take effect within 5 s of the click");
        QVERIFY2(!flood.finished, "the flood ended before the click was handled");
        flood.stop = true;

        // Every line within its cap, the whole log within its budget, and the
        // budget reached: the oldest lines left.
        form->Memo1->FlushLines();
        const QStringList lines = modelLines(form->Memo1);
        std::size_t longest = 0;
        for (int i = 0; i < form->Memo1->Lines().Count(); ++i)
            longest = std::max(longest, form->Memo1->Lines()[i].size());
        QVERIFY2(longest <= TMemo::kMaxLineBytes, qPrintable(QString::number(longest)));
        const std::size_t bytes = logBytes(form->Memo1);
        QVERIFY2(bytes <= TMemo::kMaxBytes, qPrintable(QString::number(bytes)));
        QVERIFY2(bytes > TMemo::kMaxBytes / 2, qPrintable(QString::number(bytes)));
        QVERIFY(!lines.first().startsWith("Log Window"));
        QVERIFY(lines.filter("Read request from 127.0.").size() > 100);
        QVERIFY(lines.filter("more options); granted").size() > 100);
        QVERIFY(lines.contains("Shutdown TFTP Server!"));
        // The control shows the same text.
        QVERIFY(waitFor([&] { return shownLines(form->Memo1) == modelLines(form->Memo1); }));
    }
};

int main(int argc, char** argv) {
    Application->Initialize();
    LogMemoryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LogMemoryTest.moc"
