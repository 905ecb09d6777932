// The entry point, compiled with a stand-in window that fails on demand: every
// error is shown once in the error box with its message (empty for a value
// outside the exception family), and the process always exits with 0.
#include <QProcess>
#include <QTest>

class EntryTest : public QObject {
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
};

QTEST_GUILESS_MAIN(EntryTest)
#include "test_entry.moc"
