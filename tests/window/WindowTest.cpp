// The main window on Qt's offscreen platform: its initial state, the log, the
// default button, the error box of the message loop, and a rendering.
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "main_window/Unit1.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/gui/qt/QtPeers.h"

using gui::qt::widgetOf;

namespace {


// Every line the memo shows, as the operator sees them.
QStringList shownLines(TMemo* memo) {
    auto* edit = qobject_cast<QPlainTextEdit*>(widgetOf(*memo));
    return edit->toPlainText().split('\n');
}

QStringList modelLines(TMemo* memo) {
    QStringList lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines << q(memo->Lines()[i]);
    return lines;
}

// Checks that lines written as "<thread> <n>" are whole and that each
// thread's numbers only grow; returns how many lines of each thread it saw.
std::vector<int> checkThreadLines(const QStringList& lines, int threads) {
    static const QRegularExpression pattern("^t(\\d+) (\\d+) [x]{40}$");
    std::vector<int> last(threads, -1);
    std::vector<int> seen(threads, 0);
    for (const QString& line : lines) {
        const auto match = pattern.match(line);
        if (!match.hasMatch()) {
            QTest::qFail(qPrintable("malformed log line: " + line), __FILE__, __LINE__);
            return seen;
        }
        const int t = match.captured(1).toInt();
        const int n = match.captured(2).toInt();
        if (n <= last[t]) {
            QTest::qFail(qPrintable("out of order: " + line), __FILE__, __LINE__);
            return seen;
        }
        last[t] = n;
        ++seen[t];
    }
    return seen;
}

String threadLine(int t, int n) { return "t" + std::to_string(t) + " " + std::to_string(n) + " " + String(40, 'x'); }

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    TForm1* form = nullptr;

private slots:
    void init() {
        form = new TForm1(Application);
        form->Show();
        QVERIFY(QTest::qWaitForWindowExposed(widgetOf(*form)));
    }

    void cleanup() {
        delete form;
        form = nullptr;
    }

    void windowSettings() {
        QWidget* window = widgetOf(*form);
        QCOMPARE(form->Caption(), String("VedezuvOVO Duzezu"));
        QCOMPARE(window->windowTitle(), QString("VedezuvOVO Duzezu"));
        QCOMPARE(form->Left(), 305);
        QCOMPARE(form->Top(), 159);
        QCOMPARE(form->ClientWidth(), 423);
        QCOMPARE(form->ClientHeight(), 398);
        QCOMPARE(window->size(), QSize(423, 398));
        // bsDialog: the operator cannot resize it.
        QCOMPARE(window->minimumSize(), QSize(423, 398));
        QCOMPARE(window->maximumSize(), QSize(423, 398));
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(form->Color(), clBtnFace);
        QCOMPARE(window->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Button));
        QCOMPARE(form->Font().Name(), String("MS Sans Serif"));
        QCOMPARE(form->Font().Height(), -11);
        QCOMPARE(form->Font().Color(), clWindowText);
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tabOrder");
        QTest::addColumn<int>("fontHeight");
        QTest::addColumn<int>("fontColor");
        auto row = [](const char* name, QRect bounds, const char* text, int tab, int height, TColor color) {
            QTest::newRow(name) << QString(name) << bounds << QString(text) << tab << height << int(color);
        };
        row("Label1", {36, 56, 19, 13}, "Port", -1, -11, clWindowText);
        row("Label2", {32, 100, 53, 13}, "Share Path", -1, -11, clWindowText);
        row("Label3", {0, 0, 423, 29}, "Status : TFTP Server Shutdown.", -1, -24, clRed);
        row("m_port", {64, 52, 121, 21}, "69", 0, -11, clWindowText);
        row("Button1", {208, 52, 117, 25}, "Start Server", 1, -11, clWindowText);
        row("m_path", {64, 120, 121, 21}, "C:\\TFTP-Root", 2, -11, clWindowText);
        row("Memo1", {24, 176, 357, 181}, "", 3, -11, clWindowText);
        row("Button2", {304, 360, 75, 25}, "Clean log", 4, -11, clWindowText);
    }

    void controls() {
        QFETCH(QString, name);
        QFETCH(QRect, bounds);
        QFETCH(QString, text);
        QFETCH(int, tabOrder);
        QFETCH(int, fontHeight);
        QFETCH(int, fontColor);

        TControl* control = form->FindControl<TControl>(gui::qt::fromQString(name));
        auto* label = dynamic_cast<TLabel*>(control);
        if (label != nullptr && label->Name() != "Label3") {
            // Labels size themselves to their caption, as designed; a face
            // wider than the designer's widens them, never clips the text.
            const int needed = widgetOf(*label)->fontMetrics().horizontalAdvance(text);
            bounds.setWidth(std::max(bounds.width(), needed));
        }
        const TRect r = control->BoundsRect();
        QCOMPARE(QRect(r.Left, r.Top, r.Width, r.Height), bounds);
        QCOMPARE(widgetOf(*control)->geometry(), bounds);
        QCOMPARE(control->TabOrder(), tabOrder);
        QCOMPARE(control->Font().Name(), String("MS Sans Serif"));
        QCOMPARE(control->Font().Height(), fontHeight);
        QCOMPARE(widgetOf(*control)->font().pixelSize(), -fontHeight);
        QCOMPARE(control->Font().Color(), TColor(fontColor));
        QCOMPARE(widgetOf(*control)->palette().color(QPalette::WindowText), gui::qt::toQColor(fontColor));
        QVERIFY(control->Enabled());
        QVERIFY(widgetOf(*control)->isEnabled());
        if (label != nullptr) QCOMPARE(q(label->Caption()), text);
        if (auto* edit = dynamic_cast<TEdit*>(control)) {
            QCOMPARE(q(edit->Text()), text);
            QCOMPARE(qobject_cast<QLineEdit*>(widgetOf(*edit))->text(), text);
        }
        if (auto* button = dynamic_cast<TButton*>(control)) {
            QCOMPARE(q(button->Caption()), text);
            QCOMPARE(button->Default(), name == "Button1");
        }
    }

    void controlsInDescriptionOrder() {
        QStringList names;
        for (TControl* control : form->Controls()) names << q(control->Name());
        QCOMPARE(names, QStringList({"Label1", "Label2", "Label3", "m_port", "Button1", "m_path", "Memo1", "Button2"}));
        // Members point at the controls of those names.
        QCOMPARE(form->m_port->Name(), String("m_port"));
        QCOMPARE(form->Memo1->Name(), String("Memo1"));
        QCOMPARE(form->Label3->Name(), String("Label3"));
    }

    void descriptionAndClassMustAgree() {
        QVERIFY_THROWS_EXCEPTION(Exception, form->FindControl<TEdit>("Label1"));
        QVERIFY_THROWS_EXCEPTION(Exception, form->FindControl<TEdit>("no_such_control"));
        try {
            TForm missing(Application, "NO_SUCH_FORM");
            QFAIL("a form without a description was built");
        } catch (const Exception& e) {
            QVERIFY2(e.Message().find("NO_SUCH_FORM") != String::npos, e.what());
        }
    }

    void tabOrderMovesFocus() {
        // Tab walks the fields and buttons in their tab order, starting at
        // m_port, which has the focus when the window opens.
        QWidget* window = widgetOf(*form);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(QApplication::focusWidget(), widgetOf(*form->m_port));
        const std::vector<TControl*> order{form->Button1, form->m_path, form->Memo1, form->Button2, form->m_port};
        for (TControl* expected : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), widgetOf(*expected));
        }
    }

    void logStartsWithHeaderAndEmptyLine() {
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window", ""}));
        QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window", ""}));
        QVERIFY(form->Memo1->ReadOnly());
        auto* edit = qobject_cast<QPlainTextEdit*>(widgetOf(*form->Memo1));
        QCOMPARE(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // The operator cannot type into it.
        edit->setFocus();
        QTest::keyClicks(edit, "typed");
        QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window", ""}));
        // The first line logged comes after the empty one.
        form->Memo1->Lines().Add("first");
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window", "", "first"}));
        QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window", "", "first"}));
    }

    void logScrollsVertically() {
        auto* edit = qobject_cast<QPlainTextEdit*>(widgetOf(*form->Memo1));
        for (int i = 0; i < 200; ++i) form->Memo1->Lines().Add("line " + std::to_string(i));
        form->Memo1->FlushLines();
        QScrollBar* bar = edit->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(0);
        QTest::keyClick(edit, Qt::Key_PageDown);
        QVERIFY(bar->value() > 0);
    }

    void serverConfiguredAndInactive() {
        TTrivialFTPServer* server = form->TFTPServer;
        QCOMPARE(server->Name(), String("TFTPServer"));
        QCOMPARE(server->Owner(), static_cast<TComponent*>(form));
        QVERIFY(!server->Active());
        QCOMPARE(server->DefaultPort(), 69);
        QCOMPARE(server->Bindings().size(), std::size_t(1));
        QCOMPARE(server->Bindings()[0].IP, String());
        QCOMPARE(int(server->Bindings()[0].Port), 69);
        QVERIFY(server->BroadcastEnabled());
        QVERIFY(server->ThreadedEvent());
        QVERIFY(server->OnReadFile && server->OnWriteFile && server->OnTransferComplete && server->OnStatus &&
                server->OnUDPRead);
    }

    void eventsReachTheHandlers() {
        // The component's events are wired to the window's handlers: the notice
        // events log their lines.
        TTrivialFTPServer* server = form->TFTPServer;
        server->OnStatus(server, tsInfo, "a status text");
        server->OnUDPRead(server, {}, TSocketBinding{"", 69, "192.0.2.7", 1234});
        server->OnTransferComplete(server, true, TPeerInfo{"192.0.2.8", 4321}, nullptr, false);
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window", "", "[OnStatus]\ta status text",
                                                       "[UDP Read] \t192.0.2.7", "[TransferComplete]\t192.0.2.8"}));
    }

    void cleanLog() {
        form->Memo1->Lines().Add("one");
        form->Memo1->Lines().Add("two");
        QTest::mouseClick(widgetOf(*form->Button2), Qt::LeftButton);
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window "}));
        QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window "}));
        // Later lines follow the header directly.
        form->Memo1->Lines().Add("three");
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window ", "three"}));
        QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window ", "three"}));
        // Nothing else changes.
        QCOMPARE(form->m_port->Text(), String("69"));
        QCOMPARE(form->Button1->Caption(), String("Start Server"));
        QVERIFY(!form->TFTPServer->Active());
    }

    void cleanLogWhileThreadsAppend() {
        constexpr int kThreads = 4;
        constexpr int kLines = 3000;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int n = 0; n < kLines; ++n) form->Memo1->Lines().Add(threadLine(t, n));
            });
        go = true;
        int cleans = 0;
        auto* button = widgetOf(*form->Button2);
        for (; cleans < 20; ++cleans) {
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(q(form->Memo1->Lines()[0]), QString("Log Window "));
            QCoreApplication::processEvents();
        }
        for (auto& thread : threads) thread.join();
        QTest::mouseClick(button, Qt::LeftButton);
        // Everything appended before the last clean is gone, including lines
        // that were still on their way.
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window "}));
        for (int t = 0; t < kThreads; ++t) form->Memo1->Lines().Add(threadLine(t, kLines));
        QVERIFY(waitFor([&] { return shownLines(form->Memo1).size() == kThreads + 1; }));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));
        checkThreadLines(modelLines(form->Memo1).mid(1), kThreads);
    }

    void logFromManyThreads() {
        constexpr int kThreads = 8;
        constexpr int kLines = 5000;
        form->Memo1->Lines().SetText("");
        // The window thread does not run its loop while the threads append: an
        // Add that waited for it would never finish, and the deadline fails the
        // test instead of hanging it.
        std::vector<std::future<void>> done;
        for (int t = 0; t < kThreads; ++t)
            done.push_back(std::async(std::launch::async, [&, t] {
                for (int n = 0; n < kLines; ++n) form->Memo1->Lines().Add(threadLine(t, n));
            }));
        for (auto& f : done) QCOMPARE(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // All of it reaches the control through the loop.
        QVERIFY(waitFor([&] { return shownLines(form->Memo1).size() == kThreads * kLines; }));
        const QStringList lines = modelLines(form->Memo1);
        QCOMPARE(lines.size(), kThreads * kLines);
        QCOMPARE(shownLines(form->Memo1), lines);
        const std::vector<int> seen = checkThreadLines(lines, kThreads);
        for (int t = 0; t < kThreads; ++t) QCOMPARE(seen[t], kLines);
    }

    void countSeesPendingLines() {
        // Lines added from another thread are counted at once on the window
        // thread, before the posted batch has run.
        std::thread([&] {
            form->Memo1->Lines().Add("from a thread");
        }).join();
        QCOMPARE(form->Memo1->Lines().Count(), 3);
        QCOMPARE(form->Memo1->Lines()[2], String("from a thread"));
        QCOMPARE(form->Memo1->Lines().Text(), String("Log Window\n\nfrom a thread\n"));
    }

    void setTextTable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("header") << "Log Window \n" << QStringList{"Log Window "};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("one break") << "\n" << QStringList{""};
        QTest::newRow("no final break") << "a\nb" << QStringList{"a", "b"};
        QTest::newRow("empty middle") << "a\n\nb\n" << QStringList{"a", "", "b"};
        QTest::newRow("crlf and cr") << "a\r\nb\rc\r\n" << QStringList{"a", "b", "c"};
    }

    void setTextTable() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        form->Memo1->Lines().SetText(gui::qt::fromQString(text));
        QCOMPARE(modelLines(form->Memo1), lines);
        form->Memo1->Lines().Add("next");
        form->Memo1->FlushLines();
        QCOMPARE(shownLines(form->Memo1), lines + QStringList{"next"});
    }

    void enterClicksTheFocusedOrDefaultButton_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("clicked");
        QTest::newRow("m_port Return") << "m_port" << int(Qt::Key_Return) << "Button1";
        QTest::newRow("m_port Enter") << "m_port" << int(Qt::Key_Enter) << "Button1";
        QTest::newRow("m_path Return") << "m_path" << int(Qt::Key_Return) << "Button1";
        QTest::newRow("Button2 Return") << "Button2" << int(Qt::Key_Return) << "Button2";
        QTest::newRow("Button1 Return") << "Button1" << int(Qt::Key_Return) << "Button1";
        // The read-only log keeps Enter to itself: it starts nothing.
        QTest::newRow("Memo1 Return") << "Memo1" << int(Qt::Key_Return) << "";
        QTest::newRow("Memo1 Enter") << "Memo1" << int(Qt::Key_Enter) << "";
    }

    void enterClicksTheFocusedOrDefaultButton() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, clicked);
        QStringList clicks;
        form->Button1->OnClick = [&](TObject* sender) { clicks << q(static_cast<TButton*>(sender)->Name()); };
        form->Button2->OnClick = form->Button1->OnClick;
        QWidget* target = widgetOf(*form->FindControl<TControl>(gui::qt::fromQString(focus)));
        widgetOf(*form)->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(widgetOf(*form)));
        target->setFocus();
        const QStringList logBefore = modelLines(form->Memo1);
        QTest::keyClick(target, Qt::Key(key));
        const QStringList expected = clicked.isEmpty() ? QStringList{} : QStringList{clicked};
        QCOMPARE(clicks, expected);
        QCOMPARE(modelLines(form->Memo1), logBefore);
        QCOMPARE(shownLines(form->Memo1), logBefore);
        // A disabled default button is not clicked.
        if (focus == "Button1") return;  // it would lose the focus
        form->Button1->SetEnabled(false);
        if (focus != "Button2") {
            QTest::keyClick(target, Qt::Key(key));
            QCOMPARE(clicks, expected);
        }
    }

    void enterInTheLogLeavesTheServerAlone() {
        // With the real handler behind Button1: Enter in the log neither
        // starts the server nor, once it runs, stops it.
        QWidget* memo = widgetOf(*form->Memo1);
        widgetOf(*form)->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(widgetOf(*form)));
        form->m_port->SetText("0");
        memo->setFocus();
        QTest::keyClick(memo, Qt::Key_Return);
        QVERIFY(!form->TFTPServer->Active());
        form->Button1->Click();
        QVERIFY(form->TFTPServer->Active());
        memo->setFocus();
        QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClick(memo, Qt::Key_Enter);
        QVERIFY(form->TFTPServer->Active());
        QCOMPARE(q(form->Button1->Caption()), QString(" Shutdown Server "));
        form->Button1->Click();
        QVERIFY(!form->TFTPServer->Active());
    }

    void logFoldsRunsOfIdenticalLines_data() {
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("shown");  // after the header "Log Window", ""
        QTest::newRow("distinct") << QStringList{"a", "b", "a"} << QStringList{"a", "b", "a"};
        QTest::newRow("one copy") << QStringList{"a", "a"} << QStringList{"a", "... repeated 1 time"};
        QTest::newRow("a run, then another line")
            << QStringList{"a", "a", "a", "b"} << QStringList{"a", "... repeated 2 times", "b"};
        QTest::newRow("two runs") << QStringList{"a", "a", "b", "b", "b"}
                                  << QStringList{"a", "... repeated 1 time", "b", "... repeated 2 times"};
        QTest::newRow("the fold text itself is a line")
            << QStringList{"a", "a", "... repeated 1 time"}
            << QStringList{"a", "... repeated 1 time", "... repeated 1 time"};
        QTest::newRow("empty lines") << QStringList{"", "", ""} << QStringList{"", "... repeated 2 times"};
        QStringList many(1234, "[UDP Read] \t192.0.2.7");
        QTest::newRow("thousands") << many << QStringList{"[UDP Read] \t192.0.2.7", "... repeated 1,233 times"};
    }

    void logFoldsRunsOfIdenticalLines() {
        QFETCH(QStringList, added);
        QFETCH(QStringList, shown);
        // Every way the lines can reach the control: all in one batch, one
        // batch each (the fold line is rewritten in place), from a thread.
        for (int way = 0; way < 3; ++way) {
            form->Memo1->Lines().SetText("Log Window\n\n");
            if (way == 2) {
                std::thread([&] {
                    for (const QString& line : added) form->Memo1->Lines().Add(gui::qt::fromQString(line));
                }).join();
                QVERIFY(waitFor([&] { return shownLines(form->Memo1).size() == shown.size() + 2; }));
            } else {
                for (const QString& line : added) {
                    form->Memo1->Lines().Add(gui::qt::fromQString(line));
                    if (way == 1) form->Memo1->FlushLines();
                }
            }
            QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window", ""}) + shown);
            QCOMPARE(shownLines(form->Memo1), QStringList({"Log Window", ""}) + shown);
        }
        // Clean log ends a run.
        form->Memo1->Lines().Add(gui::qt::fromQString(added.last()));
        QTest::mouseClick(widgetOf(*form->Button2), Qt::LeftButton);
        form->Memo1->Lines().Add(gui::qt::fromQString(added.last()));
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window ", added.last()}));
    }

    void aFloodWhileTheWindowWaitsIsFoldedAndCapped() {
        // The window thread does not turn while a thread floods the log: the
        // lines waiting for it fold and stay within the cap, and what the
        // log shows is exactly what it would have shown batch by batch.
        constexpr int kMax = static_cast<int>(TMemo::kMaxLines);
        std::thread([&] {
            for (int i = 0; i < 300'000; ++i) form->Memo1->Lines().Add("[UDP Read] \t192.0.2.7");
        }).join();
        form->Memo1->FlushLines();
        QCOMPARE(modelLines(form->Memo1),
                 QStringList({"Log Window", "", "[UDP Read] \t192.0.2.7", "... repeated 299,999 times"}));
        std::thread([&] {
            for (int i = 0; i < kMax + 10'000; ++i) form->Memo1->Lines().Add("line " + std::to_string(i));
        }).join();
        form->Memo1->FlushLines();
        QCOMPARE(form->Memo1->Lines().Count(), kMax);
        QCOMPARE(q(form->Memo1->Lines()[0]), QString("line 10000"));
        QCOMPARE(q(form->Memo1->Lines()[kMax - 1]), QString("line %1").arg(kMax + 9'999));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));
    }

    void logKeepsItsBytesWithinTheBudget() {
        // Long lines: the byte budget, not the line cap, decides. Past it the
        // oldest lines leave down to three quarters of it at once.
        const std::size_t lineBytes = TMemo::kMaxLineBytes;
        const int perBudget = static_cast<int>(TMemo::kMaxBytes / lineBytes);
        std::thread([&] {
            for (int i = 0; i < 2 * perBudget; ++i)
                form->Memo1->Lines().Add(String(lineBytes - 8, static_cast<char>('a' + i % 26)) +
                                         std::to_string(10'000'000 + i));
        }).join();
        QVERIFY(waitFor([&] { return shownLines(form->Memo1).last().endsWith(QString::number(10'000'000 + 2 * perBudget - 1)); }));
        std::size_t bytes = 0;
        for (int i = 0; i < form->Memo1->Lines().Count(); ++i) bytes += form->Memo1->Lines()[i].size();
        QVERIFY2(bytes <= TMemo::kMaxBytes, qPrintable(QString::number(bytes)));
        QVERIFY2(bytes >= TMemo::kMaxBytes / 4 * 3 - lineBytes, qPrintable(QString::number(bytes)));
        QVERIFY(form->Memo1->Lines().Count() < perBudget + 1);
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));
    }

    void aLongLineIsCutWhole_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kept");  // bytes before the marker
        const int cut = static_cast<int>(TMemo::kMaxLineBytes) - 64;  // where a plain cut falls
        const QByteArray head(cut - 3, 'h');
        QTest::newRow("fits") << QByteArray(static_cast<int>(TMemo::kMaxLineBytes), 'f') << -1;
        QTest::newRow("plain") << head + QByteArray(5000, 'x') << cut;
        // A cut inside an escape or a UTF-8 sequence moves before it.
        QTest::newRow("\\xFC across the cut") << head + "\\xFC" + QByteArray(5000, 'x') << cut - 3;
        QTest::newRow("\\u202E across the cut") << head + "ab\\u202E" + QByteArray(5000, 'x') << cut - 1;
        QTest::newRow("escape ending at the cut") << head.left(cut - 4) + "\\xFC" + QByteArray(5000, 'x') << cut;
        QTest::newRow("3-byte UTF-8 across the cut") << head + "a\xe6\x97\xa5" + QByteArray(5000, 'x') << cut - 2;
        QTest::newRow("4-byte UTF-8 across the cut") << head + "\xf0\x9f\x98\x80" + QByteArray(5000, 'x') << cut - 3;
    }

    void aLongLineIsCutWhole() {
        QFETCH(QByteArray, line);
        QFETCH(int, kept);
        const String in(line.constData(), static_cast<std::size_t>(line.size()));
        const String out = TMemo::CapLine(in);
        if (kept < 0) {
            QCOMPARE(out, in);
            return;
        }
        QVERIFY(out.size() <= TMemo::kMaxLineBytes);
        QCOMPARE(out.substr(0, static_cast<std::size_t>(kept)), in.substr(0, static_cast<std::size_t>(kept)));
        QLocale grouped(QLocale::English);
        QCOMPARE(q(out.substr(static_cast<std::size_t>(kept))),
                 "... (" + grouped.toString(static_cast<qlonglong>(in.size()) - kept) + " more bytes not shown)");
    }

    void logKeepsTheNewestLines() {
        constexpr int kMax = static_cast<int>(TMemo::kMaxLines);
        constexpr int kOver = 2'500;  // more than one batch beyond the cap
        std::thread([&] {
            for (int i = 0; i < kMax + kOver; ++i) form->Memo1->Lines().Add("line " + std::to_string(i));
        }).join();
        QVERIFY(waitFor([&] { return shownLines(form->Memo1).last() == QString("line %1").arg(kMax + kOver - 1); }));
        QCOMPARE(form->Memo1->Lines().Count(), kMax);
        // The header and the oldest lines left from the top.
        QCOMPARE(q(form->Memo1->Lines()[0]), QString("line %1").arg(kOver));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));

        // A run at the end folds into the last line; a new line then pushes
        // one more out at the top.
        form->Memo1->Lines().Add("line " + std::to_string(kMax + kOver - 1));
        form->Memo1->Lines().Add("line " + std::to_string(kMax + kOver - 1));
        form->Memo1->FlushLines();
        QCOMPARE(form->Memo1->Lines().Count(), kMax);
        QCOMPARE(q(form->Memo1->Lines()[kMax - 1]), QString("... repeated 2 times"));
        QCOMPARE(q(form->Memo1->Lines()[0]), QString("line %1").arg(kOver + 1));
        QCOMPARE(shownLines(form->Memo1), modelLines(form->Memo1));

        // A reader scrolled up keeps reading the same lines while the top goes.
        auto* edit = qobject_cast<QPlainTextEdit*>(widgetOf(*form->Memo1));
        QScrollBar* bar = edit->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        const QString read = edit->cursorForPosition(QPoint(5, 5)).block().text();
        for (int i = 0; i < 100; ++i) form->Memo1->Lines().Add("more " + std::to_string(i));
        form->Memo1->FlushLines();
        QCOMPARE(edit->cursorForPosition(QPoint(5, 5)).block().text(), read);
        QCOMPARE(form->Memo1->Lines().Count(), kMax);

        // Clean log leaves the header alone, the cap no trace.
        QTest::mouseClick(widgetOf(*form->Button2), Qt::LeftButton);
        QCOMPARE(shownLines(form->Memo1), QStringList{"Log Window "});
        form->Memo1->Lines().Add("after");
        QCOMPARE(modelLines(form->Memo1), QStringList({"Log Window ", "after"}));
    }

    void handlerErrorsGoToTheErrorBox_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("Exception") << 0 << "an Exception";
        QTest::newRow("EConvertError") << 1 << "'x' is not a valid integer value";
        QTest::newRow("std::exception") << 2 << "a std::runtime_error";
        QTest::newRow("foreign") << 3 << "";
    }

    void handlerErrorsGoToTheErrorBox() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        BoxWatcher boxes;
        int calls = 0;
        form->Button1->OnClick = [&](TObject*) {
            ++calls;
            switch (kind) {
            case 0: throw Exception("an Exception");
            case 1: throw EConvertError("'x' is not a valid integer value");
            case 2: throw std::runtime_error("a std::runtime_error");
            default: throw 42;
            }
        };
        QTest::mouseClick(widgetOf(*form->Button1), Qt::LeftButton);
        QCOMPARE(calls, 1);
        QCOMPARE(boxes.texts, QStringList{message});
        QCOMPARE(boxes.icons.value(0), QMessageBox::Critical);
        QCOMPARE(boxes.titles.value(0), q(Application->Title()));
        // The loop carries on: the window still answers.
        QTest::mouseClick(widgetOf(*form->Button1), Qt::LeftButton);
        QCOMPARE(calls, 2);
        QCOMPARE(boxes.texts.size(), 2);
        QTest::mouseClick(widgetOf(*form->Button2), Qt::LeftButton);
        QCOMPARE(modelLines(form->Memo1), QStringList{"Log Window "});
    }

    void loopCatchesWhatBypassesTheHandlers() {
        // An error thrown from an event that no toolkit handler wraps still
        // ends in the box, and the loop goes on running.
        BoxWatcher boxes;
        QEventLoop loop;
        QTimer::singleShot(0, form->Memo1 ? widgetOf(*form) : nullptr, [] { throw Exception("from a timer"); });
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(boxes.texts, QStringList{"from a timer"});
    }

    void renderToPng() {
        form->Memo1->Lines().Add("[OnStatus]\tExample status line");
        form->Memo1->FlushLines();
        const QPixmap picture = widgetOf(*form)->grab();
        QCOMPARE(picture.size(), QSize(423, 398));
        QVERIFY(picture.save(WINDOW_PNG_PATH));
        qInfo("window rendered to %s", WINDOW_PNG_PATH);
    }
};

int main(int argc, char** argv) {
    Application->Initialize();
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "WindowTest.moc"
