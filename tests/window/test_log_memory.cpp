// The log when memory runs out: the real window on the offscreen platform, in
// a process whose allocations of one chosen size fail on demand. Only the
// log's own copies of a line have that size (a line of kLineLength
// characters), so Qt's allocations go on working while the log's fail: Add
// on an engine thread and the batch on the window thread must drop the line,
// say so once memory is back, and never throw to the caller or the loop.
#include <QPlainTextEdit>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>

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
};

int main(int argc, char** argv) {
    Application->Initialize();
    LogMemoryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_log_memory.moc"
