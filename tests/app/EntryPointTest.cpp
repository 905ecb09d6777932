// The entry point, compiled with a stand-in window that fails on demand: every
// error is shown once in the error box with its message (empty for a value
// outside the exception family), and the process always exits with 0, also
// when no window can be made at all (the error then goes to standard error).
#include <QProcess>
#include <QTest>

class EntryPointTest : public QObject {
    Q_OBJECT

private slots:
    void exitsWithZero_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("boxes");
        // A normal close shows no box; the window icon is the 32 x 32 one.
        QTest::newRow("normal close") << "close" << QStringList{"ICON 32x32"};
        QTest::newRow("Exception") << "exception" << QStringList{"BOX entry_fake|window creation failed"};
        QTest::newRow("std::exception") << "std" << QStringList{"BOX entry_fake|a standard library error"};
        QTest::newRow("foreign") << "foreign" << QStringList{"BOX entry_fake|"};
        QTest::newRow("handler error") << "handler" << QStringList{"BOX entry_fake|handler failed"};
    }

    void exitsWithZero() {
        QFETCH(QString, mode);
        QFETCH(QStringList, boxes);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FAKE_FORM", mode);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(ENTRY_FAKE_PATH, {});
        QVERIFY(process.waitForStarted());
        QVERIFY2(process.waitForFinished(30000), "the program did not end");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), boxes);
    }

    void withoutAWindowSystemSaysWhyAndExitsWithZero_data() {
        QTest::addColumn<QString>("display");   // empty: unset
        QTest::addColumn<QString>("platform");  // empty: unset
        QTest::addColumn<QString>("missing");   // in the message
        QTest::newRow("no display") << "" << "" << "there is no display";
        QTest::newRow("a display that does not answer") << ":65533" << "" << "xcb";
        QTest::newRow("a platform that does not exist") << "" << "no-such-platform" << "no-such-platform";
    }

    void withoutAWindowSystemSaysWhyAndExitsWithZero() {
        QFETCH(QString, display);
        QFETCH(QString, platform);
        QFETCH(QString, missing);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(name);
        if (!display.isEmpty()) env.insert("DISPLAY", display);
        if (!platform.isEmpty()) env.insert("QT_QPA_PLATFORM", platform);
        env.insert("FAKE_FORM", "close");
        process.setProcessEnvironment(env);
        process.start(ENTRY_FAKE_PATH, {});
        QVERIFY(process.waitForStarted());
        QVERIFY2(process.waitForFinished(30000), "the program did not end");
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(errors.contains(missing), qPrintable(errors));
        QVERIFY2(errors.contains("QT_QPA_PLATFORM=offscreen"), qPrintable(errors));
        QVERIFY2(errors.contains("display"), qPrintable(errors));
        // No window was made, so none was shown or closed.
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QString());
    }
};

QTEST_GUILESS_MAIN(EntryPointTest)
#include "EntryPointTest.moc"
