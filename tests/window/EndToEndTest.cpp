// The working program: the real window on the offscreen platform, the real
// engine on loopback, real clients (curl) and a raw request helper for the
// refusals. Each test makes a fresh window and a fresh share directory.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "TestSupport.h"
#include "main_window/Unit1.h"
#include "toolkit/gui/Forms.h"
#include "toolkit/rtl/WinPath.h"
#include "toolkit/gui/qt/QtPeers.h"

using gui::qt::widgetOf;

namespace {

String s(const QString& text) { return gui::qt::fromQString(text); }

QStringList logLines(TMemo* memo) {
    QStringList lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines << q(memo->Lines()[i]);
    return lines;
}

QByteArray randomBytes(int size, unsigned seed) {
    std::mt19937 gen(seed);
    QByteArray bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// Holds a UDP port on 0.0.0.0, so the server cannot bind it.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~PortBlocker() { close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_;
};

struct Reply {
    int opcode = -1;  // -1: no answer before the deadline
    int code = -1;
    QString message;
};

// Sends one RRQ (1) or WRQ (2) and returns the first answer. A granted
// request is abandoned at once with an ERROR, so no transfer lingers.
Reply request(std::uint16_t port, int opcode, const QByteArray& name) {
    Reply reply;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray packet;
    packet.append('\0').append(char(opcode)).append(name).append('\0').append("octet").append('\0');
    sendto(fd, packet.constData(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
        char buffer[1024];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 4) {
            reply.opcode = (static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]);
            reply.code = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
            if (reply.opcode == 5) reply.message = QString::fromUtf8(buffer + 4, int(strnlen(buffer + 4, n - 4)));
            else {
                const char abort[] = {0, 5, 0, 0, 'a', 'b', 'o', 'r', 't', 0};
                sendto(fd, abort, sizeof abort, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }
    close(fd);
    return reply;
}

// n lock-step downloads of name at once from 127.0.0.1, each on its own
// socket: ACKs every block, repeats its last packet when the server goes
// quiet. Returns how many arrived equal to expected; the GUI thread's
// events are served meanwhile.
int downloadsAtOnce(std::uint16_t port, const QByteArray& name, int n, const QByteArray& expected) {
    struct Download {
        int fd = -1;
        sockaddr_in tid{};
        QByteArray last, data;
        int next = 1;
        bool done = false, failed = false;
        std::chrono::steady_clock::time_point sentAt;
    };
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray rrq;
    rrq.append('\0').append('\1').append(name).append('\0').append("octet").append('\0');
    std::vector<Download> all(static_cast<std::size_t>(n));
    std::vector<pollfd> polls;
    for (auto& d : all) {
        d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (d.fd < 0) return -1;
        d.last = rrq;
        d.tid = server;
        d.sentAt = std::chrono::steady_clock::now();
        sendto(d.fd, rrq.constData(), rrq.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        polls.push_back({d.fd, POLLIN, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int open = n;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        poll(polls.data(), polls.size(), 20);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < all.size(); ++i) {
            Download& d = all[i];
            if (d.done || d.failed) continue;
            char buffer[1024];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            for (ssize_t got; (got = recvfrom(d.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 4;
                 length = sizeof from) {
                const int opcode = (static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]);
                const int block = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
                if (opcode == 5) {
                    d.failed = true;
                    --open;
                    break;
                }
                if (opcode != 3) continue;
                if (d.next == 1) d.tid = from;
                if (block == (d.next & 0xFFFF)) {
                    d.data.append(buffer + 4, int(got - 4));
                    ++d.next;
                    if (got - 4 < 512) {
                        d.done = true;
                        --open;
                    }
                }
                const char ack[] = {0, 4, char(block >> 8), char(block & 0xFF)};
                d.last = QByteArray(ack, 4);
                d.sentAt = now;
                sendto(d.fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&d.tid), sizeof d.tid);
                if (d.done) break;
            }
            if (!d.done && !d.failed && now - d.sentAt > std::chrono::milliseconds(1000)) {
                d.sentAt = now;
                sendto(d.fd, d.last.constData(), d.last.size(), 0, reinterpret_cast<sockaddr*>(&d.tid), sizeof d.tid);
            }
        }
    }
    int ok = 0;
    for (auto& d : all) {
        ok += d.done && d.data == expected;
        close(d.fd);
    }
    return ok;
}

struct Run {
    int exitCode = -1;
    bool finished = false;
    QString errors;
};

Run curl(const QStringList& args, int deadlineMs = 60000) {
    QProcess process;
    process.start("curl", QStringList{"-sS", "--max-time", "60"} + args);
    Run run;
    if (!process.waitForStarted()) return run;
    run.finished = process.waitForFinished(deadlineMs);
    run.exitCode = process.exitCode();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString url(std::uint16_t port, const QString& name) { return QString("tftp://127.0.0.1:%1/%2").arg(port).arg(name); }

QStringList listing(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

}  // namespace

/// The environment for a child that runs as nobody. A sanitizer's
/// suppressions file lies in the source tree, which nobody may not read (a
/// checkout in a private directory); the child then fails at exit for want
/// of it, after passing. So a copy in `readable` (a folder anyone may enter)
/// stands in for it.
QProcessEnvironment environmentForNobody(const QTemporaryDir& readable) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    static const QRegularExpression suppressions("suppressions=([^:]+)");
    for (const QString var : {"LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        QString value = env.value(var);
        const auto m = suppressions.match(value);
        if (!m.hasMatch()) continue;
        const QString copy = readable.filePath(QFileInfo(m.captured(1)).fileName());
        QFile::remove(copy);
        if (!QFile::copy(m.captured(1), copy)) continue;
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        value.replace(m.capturedStart(1), m.capturedLength(1), copy);
        env.insert(var, value);
    }
    return env;
}

class EndToEndTest : public QObject {
    Q_OBJECT

private:
    /// Runs the test function `function` of this program again as nobody
    /// and passes when it passes there (root may do what the test shows an
    /// ordinary user cannot). Skips where setpriv is missing.
    void rerunAsNobody(const char* function) {
        QTemporaryDir readable;
        QVERIFY(readable.isValid());
        QVERIFY(QFile::setPermissions(readable.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                           QFile::ExeOther));
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.setProcessEnvironment(environmentForNobody(readable));
        child.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                QCoreApplication::applicationFilePath(), function});
        if (!child.waitForStarted()) QSKIP("setpriv is not available");
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }

    TForm1* form = nullptr;
    std::optional<QTemporaryDir> dir;
    QString share;
    std::optional<BoxWatcher> boxes;

    void click(TButton* button) { QTest::mouseClick(widgetOf(*button), Qt::LeftButton); }

    // Starts through the window on a free port; the port field says which.
    std::uint16_t start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::uint16_t port = freeUdpPort();
            form->m_port->SetText(std::to_string(port));
            click(form->Button1);
            if (form->TFTPServer->Active()) {
                boxes->texts.clear();
                return port;
            }
        }
        return 0;
    }

    void waitForLine(const QString& line) {
        QVERIFY2(waitFor([&] { return logLines(form->Memo1).contains(line); }),
                 qPrintable("no log line " + line + " in:\n" + logLines(form->Memo1).join('\n')));
    }

private slots:
    void init() {
        dir.emplace();
        QVERIFY(dir->isValid());
        share = dir->filePath("share");
        QVERIFY(QDir().mkpath(share));
        boxes.emplace();
        form = new TForm1(Application);
        form->m_path->SetText(s(share));
        form->Show();
    }

    void cleanup() {
        delete form;
        form = nullptr;
        QVERIFY2(boxes->texts.isEmpty(), qPrintable("unexpected error box: " + boxes->texts.join(" / ")));
        boxes.reset();
        dir.reset();
    }

    void downloadWithCurl_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        QTest::newRow("one block") << "boot.bin" << 512;
        QTest::newRow("odd size") << "kernel.img" << 100'001;
        QTest::newRow("in a subdirectory") << "sub/inner.bin" << 1'234;
    }

    void downloadWithCurl() {
        QFETCH(QString, name);
        QFETCH(int, size);
        QVERIFY(QDir().mkpath(QFileInfo(share + "/" + name).path()));
        const QByteArray content = randomBytes(size, 7);
        writeFile(share + "/" + name, content);
        const std::uint16_t port = start();
        QVERIFY(port != 0);

        const QString out = dir->filePath("out.bin");
        const Run run = curl({"-o", out, url(port, name)});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readFile(out), content);

        waitForLine("[TransferComplete]\t127.0.0.1");
        const QStringList lines = logLines(form->Memo1);
        const qsizetype started = lines.indexOf("Start TFTP Server!");
        const qsizetype datagram = lines.indexOf("[UDP Read] \t127.0.0.1");
        const qsizetype status = lines.indexOf(QRegularExpression("^\\[OnStatus\\]\t.+"), datagram);
        const qsizetype complete = lines.indexOf("[TransferComplete]\t127.0.0.1");
        // The transfer's lines come in this order, after the start.
        QVERIFY2(started > 0 && started < datagram && datagram < status && status < complete,
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(0, 2), QStringList({"Log Window", ""}));
    }

    // A build host, a NAT'd lab or a test rig starts them all at once from
    // one address: the window with its default settings serves every one.
    void downloadsAtOnceFromOneAddress_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("200") << 200;
        QTest::newRow("1000") << 1000;
    }

    void downloadsAtOnceFromOneAddress() {
        QFETCH(int, count);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < rlim_t(3 * count + 200))
            QSKIP("the descriptor limit is too low for the clients and the server's transfers in one process");
        const QByteArray content = randomBytes(20 * 512 + 100, 9);
        writeFile(share + "/crowd.bin", content);
        const std::uint16_t port = start();  // raises the soft limit to the hard one
        QVERIFY(port != 0);
        QCOMPARE(downloadsAtOnce(port, "crowd.bin", count, content), count);
    }

    void uploadWithCurl_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<int>("size");
        QTest::newRow("new file") << false << 70'000;
        QTest::newRow("over an existing file") << true << 3'000;
        QTest::newRow("empty over an existing file") << true << 0;
    }

    void uploadWithCurl() {
        QFETCH(bool, exists);
        QFETCH(int, size);
        const QString target = share + "/upload.bin";
        if (exists) writeFile(target, randomBytes(50'000, 1));
        const QByteArray content = randomBytes(size, 2);
        const QString local = dir->filePath("local.bin");
        writeFile(local, content);
        const std::uint16_t port = start();
        QVERIFY(port != 0);

        const Run run = curl({"-T", local, url(port, "upload.bin")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        waitForLine("[TransferComplete]\t127.0.0.1");
        QCOMPARE(readFile(target), content);
        QCOMPARE(listing(share), QStringList{"upload.bin"});
    }

    void refusals_data() {
        QTest::addColumn<int>("opcode");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("code");
        // What the log line gives as the reason (the client's ERROR does not).
        QTest::addColumn<QString>("why");
        const char* const parent = "a parent-directory component";
        const char* const colon = "a drive or stream colon";
        const char* const linkOut = "a link leading out of the share that is not owned alike";
        const struct {
            const char* label;
            QByteArray name;
            const char* why;
        } hostile[] = {
            {"parent", "../outside.bin", parent},
            {"parent, backslash", "..\\outside.bin", parent},
            {"parent inside", "sub/../../outside.bin", parent},
            // A leading separator is the share's root: a climb from there
            // still leaves it.
            {"leading slash, parent", "/../outside.bin", parent},
            {"leading backslash, parent", "\\..\\outside.bin", parent},
            {"doubled leading slash, parent", "//../outside.bin", parent},
            {"drive", "C:outside.bin", colon},
            {"drive and root", "C:\\outside.bin", colon},
            {"stream", "existing.bin:stream", colon},
            {"only dots", "..", parent},
            // The shape of the program's temporary files: no client plants
            // one for the start-up cleanup, nor fetches one half written.
            {"temporary file's name", ".existing.bin.0123456789abcdef.part", "the name of a temporary upload file"},
            // Outside the share a missing file answers like an existing one,
            // so a client cannot probe the rest of the disk.
            {"parent, missing", "../no-such.bin", parent},
            // Links in the share that lead out, planted by a user who may
            // write it (nobody's) to what they do not own (root's): to a
            // file, to a directory, to a name not there yet.
            {"link to a file outside", "out-file", linkOut},
            {"through a link to a directory outside", "out-dir/outside.bin", linkOut},
            {"new name through a directory link outside", "out-dir/new.bin", linkOut},
            {"dangling link outside", "out-new", linkOut},
        };
        for (const auto& row : hostile) {
            const QString why = QString("access refused: ") + row.why;
            QTest::newRow(qPrintable(QString("RRQ ") + row.label)) << 1 << row.name << 2 << why;
            QTest::newRow(qPrintable(QString("WRQ ") + row.label)) << 2 << row.name << 2 << why;
        }
        QTest::newRow("RRQ missing file") << 1 << QByteArray("missing.bin") << 1 << "no such file";
        QTest::newRow("RRQ a directory") << 1 << QByteArray("sub") << 2 << "access refused: a directory";
        QTest::newRow("WRQ over a directory") << 2 << QByteArray("sub") << 2 << "access refused: a directory";
        QTest::newRow("WRQ into a missing directory") << 2 << QByteArray("nowhere/x.bin") << 1 << "no such file";
        // Only regular files are served, and only they are replaced.
        QTest::newRow("RRQ a FIFO") << 1 << QByteArray("fifo") << 2 << "access refused: not a regular file";
        QTest::newRow("WRQ over a FIFO") << 2 << QByteArray("fifo") << 2 << "access refused: not a regular file";
        // Longer than a file name may be: said so (ERROR 0 with the reason),
        // not "File not found".
        QTest::newRow("RRQ name too long") << 1 << QByteArray("<long>") << 0 << "File name too long";
        QTest::newRow("WRQ name too long") << 2 << QByteArray("<long>") << 0 << "File name too long";
    }

    void refusals() {
        QFETCH(int, opcode);
        QFETCH(QByteArray, name);
        QFETCH(int, code);
        QFETCH(QString, why);
        // An absolute path to a real file beside the share.
        if (name == "<outside>") name = dir->filePath("outside.bin").toUtf8();
        if (name == "<long>") name = QByteArray(300, 'n');
        QVERIFY(QDir().mkpath(share + "/sub"));
        writeFile(share + "/existing.bin", "keep me");
        writeFile(dir->filePath("outside.bin"), "outside");
        QVERIFY(QFile::link(dir->filePath("outside.bin"), share + "/out-file"));
        QVERIFY(QFile::link(dir->path(), share + "/out-dir"));
        QVERIFY(QFile::link(dir->filePath("new.bin"), share + "/out-new"));
        if (QByteArray(QTest::currentDataTag()).contains("link")) {
            if (geteuid() != 0) QSKIP("a link of another user's needs root (lchown)");
            for (const char* link : {"/out-file", "/out-dir", "/out-new"})
                QCOMPARE(lchown(QFile::encodeName(share + link).constData(), 65534, 65534), 0);
        }
        QCOMPARE(mkfifo(QFile::encodeName(share + "/fifo").constData(), 0666), 0);
        const QStringList before = listing(share);
        const QStringList besideBefore = listing(dir->path());
        const std::uint16_t port = start();
        QVERIFY(port != 0);

        const Reply reply = request(port, opcode, name);
        QCOMPARE(reply.opcode, 5);  // ERROR
        QCOMPARE(reply.code, code);
        if (code == 0) QVERIFY2(reply.message.contains("too long"), qPrintable(reply.message));

        // Nothing touched, inside the share or beside it.
        QCOMPARE(listing(share), before);
        QCOMPARE(listing(share + "/sub"), QStringList{});
        QCOMPARE(readFile(share + "/existing.bin"), QByteArray("keep me"));
        QCOMPARE(readFile(dir->filePath("outside.bin")), QByteArray("outside"));
        QCOMPARE(listing(dir->path()), besideBefore);
        // A refusal is not a transfer: no completion line.
        QVERIFY2(waitFor([&] { return logLines(form->Memo1).contains("[UDP Read] \t127.0.0.1"); }),
                 qPrintable(logLines(form->Memo1).join('\n')));
        QVERIFY(!logLines(form->Memo1).contains("[TransferComplete]\t127.0.0.1"));
        // The operator is told why, in the line the component adds once the
        // client has its answer.
        QStringList refused;
        QVERIFY(waitFor([&] { return !(refused = logLines(form->Memo1).filter("[OnStatus]\tRefused ")).isEmpty(); }));
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].contains(": " + why + "; the client was told ERROR " + QString::number(code)),
                 qPrintable(refused[0]));
    }

    void leadingSeparatorIsTheShareRoot() {
        // GRUB asks for "/grub/x86_64-efi/normal.mod"; other servers read such
        // names from their root, and so does this one, for both directions.
        QVERIFY(QDir().mkpath(share + "/grub"));
        const QByteArray content = randomBytes(2'000, 9);
        writeFile(share + "/grub/normal.mod", content);
        writeFile(dir->filePath("outside.bin"), "outside");
        const std::uint16_t port = start();
        QVERIFY(port != 0);
        // curl drops the URL's first slash: the rest is the name it sends.
        const QString out = dir->filePath("out.bin");
        const Run run = curl({"-o", out, url(port, "") + "/grub/normal.mod"});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(readFile(out), content);
        for (const QByteArray name : {"\\grub\\normal.mod", "//grub/normal.mod", "\\/grub/normal.mod"}) {
            const Reply reply = request(port, 1, name);
            QVERIFY2(reply.opcode == 3, qPrintable(QString::fromUtf8(name) + ": " + reply.message));  // DATA
        }
        const QString local = dir->filePath("local.bin");
        writeFile(local, content);
        QCOMPARE(curl({"-T", local, url(port, "") + "/grub/uploaded.mod"}).exitCode, 0);
        QCOMPARE(readFile(share + "/grub/uploaded.mod"), content);
        // An absolute path to a file beside the share names a file in the
        // share, which is not there.
        const Reply reply = request(port, 1, dir->filePath("outside.bin").toUtf8());
        QCOMPARE(reply.opcode, 5);
        QCOMPARE(reply.code, 1);
    }

    void startDoesNotWaitForTheCleanup() {
        // A share of 100,000 entries and one leftover of an earlier run (our
        // shape, our mark, long unheld): Start returns, the server serves, and
        // the cleanup's line comes after the start's.
        const QByteArray many = QFile::encodeName(share + "/many");
        QVERIFY(QDir().mkpath(share + "/many"));
        for (int i = 0; i < 100'000; ++i) {
            const int fd = ::open((many + "/f" + QByteArray::number(i)).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        const QByteArray leftover = QFile::encodeName(share + "/many/.boot.bin.0123456789abcdef.part");
        writeFile(QFile::decodeName(leftover), "unfinished");
        if (setxattr(leftover.constData(), "user.tftpserver.part", "1", 1, 0) != 0)
            QSKIP("the file system takes no user attributes");
        const timespec longAgo[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        QCOMPARE(utimensat(AT_FDCWD, leftover.constData(), longAgo, 0), 0);
        writeFile(share + "/boot.bin", "boot");

        QElapsedTimer clock;
        clock.start();
        const std::uint16_t port = start();
        const qint64 startMs = clock.elapsed();
        QVERIFY(port != 0);
        // A bound far above a start's own work, for a loaded machine.
        QVERIFY2(startMs < 5'000, qPrintable(QString::number(startMs) + " ms"));
        qInfo("Start returned after %lld ms", static_cast<long long>(startMs));
        const QString removed =
            "[OnStatus]\tRemoved 1 unfinished upload(s) (10 bytes) that an earlier run left in the share";
        waitForLine(removed);
        const QStringList lines = logLines(form->Memo1);
        QVERIFY2(lines.indexOf("Start TFTP Server!") < lines.indexOf(removed), qPrintable(lines.join('\n')));
        QVERIFY(!QFile::exists(QFile::decodeName(leftover)));
        QCOMPARE(request(port, 1, "boot.bin").opcode, 3);
    }

    void linksTheOperatorMadeServe() {
        // A boot server's usual layout: the share links to where the images
        // live. The operator's link (root's here) is followed out of the
        // share; an upload onto a link writes the file it points at, and the
        // link stays.
        if (geteuid() != 0) QSKIP("whose link is whose needs root to arrange");
        const QString images = dir->filePath("images");
        QVERIFY(QDir().mkpath(images));
        const QByteArray content = randomBytes(4'000, 6);
        writeFile(images + "/a.img", content);
        QVERIFY(QFile::link(images, share + "/images"));
        writeFile(share + "/v2.img", "old");
        QVERIFY(QFile::link("v2.img", share + "/current.img"));
        const std::uint16_t port = start();
        QVERIFY(port != 0);
        const QString out = dir->filePath("out.bin");
        const Run run = curl({"-o", out, url(port, "images/a.img")});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(readFile(out), content);
        const QString local = dir->filePath("local.bin");
        writeFile(local, content);
        QCOMPARE(curl({"-T", local, url(port, "current.img")}).exitCode, 0);
        QCOMPARE(readFile(share + "/v2.img"), content);
        QVERIFY(QFileInfo(share + "/current.img").isSymLink());
        QCOMPARE(curl({"-T", local, url(port, "images/b.img")}).exitCode, 0);
        QCOMPARE(readFile(images + "/b.img"), content);
    }

    void linksInsideTheShareStillServe() {
        // Links that stay in the share are followed, for a file and for a
        // directory; the log names the path as Linux writes it.
        QVERIFY(QDir().mkpath(share + "/images"));
        const QByteArray content = randomBytes(3'000, 5);
        writeFile(share + "/images/kernel.img", content);
        QVERIFY(QFile::link("images/kernel.img", share + "/current.img"));
        QVERIFY(QFile::link("images", share + "/latest"));
        const std::uint16_t port = start();
        QVERIFY(port != 0);
        for (const QString name : {"current.img", "latest/kernel.img"}) {
            const QString out = dir->filePath("out.bin");
            QFile::remove(out);
            const Run run = curl({"-o", out, url(port, name)});
            QVERIFY(run.finished);
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(readFile(out), content);
        }
        const QString path = QDir(share).filePath("latest/kernel.img");
        QVERIFY2(waitFor([&] { return logLines(form->Memo1).join('\n').contains(" (" + path + "), mode octet"); }),
                 qPrintable(logLines(form->Memo1).join('\n')));
    }

    void abortedUploadKeepsTheOldFile() {
        // The client gives up half way: the file it was replacing is left as
        // it was, and nothing of the partial upload stays in the share.
        writeFile(share + "/keep.bin", "old content");
        const std::uint16_t port = start();
        QVERIFY(port != 0);

        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char wrq[] = "\0\2keep.bin\0octet";
        sendto(fd, wrq, sizeof wrq, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        QCOMPARE(poll(&p, 1, 5000), 1);
        char ack[16];
        sockaddr_in session{};
        socklen_t length = sizeof session;
        QCOMPARE(recvfrom(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&session), &length), ssize_t(4));
        QCOMPARE(QByteArray(ack, 4), QByteArray("\0\4\0\0", 4));  // ACK 0
        QByteArray data("\0\3\0\1", 4);
        data.append(QByteArray(512, 'n'));
        sendto(fd, data.constData(), data.size(), 0, reinterpret_cast<sockaddr*>(&session), length);
        QCOMPARE(poll(&p, 1, 5000), 1);
        QCOMPARE(recvfrom(fd, ack, sizeof ack, 0, nullptr, nullptr), ssize_t(4));  // ACK 1
        const char abort[] = "\0\5\0\0gave up";
        sendto(fd, abort, sizeof abort, 0, reinterpret_cast<sockaddr*>(&session), length);
        close(fd);

        waitForLine("[TransferComplete]\t127.0.0.1");
        QCOMPARE(readFile(share + "/keep.bin"), QByteArray("old content"));
        QCOMPARE(listing(share), QStringList{"keep.bin"});
    }

    void accessHandlersDirectly() {
        // The handlers as the component calls them: the name comes back as the
        // full path joined as text, the read handler leaves both flags alone,
        // the write handler sets them, and a refusal leaves no stream.
        writeFile(share + "/boot.bin", "boot");
        QVERIFY(start() != 0);
        const String root = form->m_path->Text();
        TPeerInfo peer{"192.0.2.1", 1000};

        for (bool freeIn : {false, true}) {
            String name = "boot.bin";
            bool grant = true;
            bool freeOnComplete = freeIn;
            std::unique_ptr<TStream> stream;
            form->TFTPServerReadFile(form->TFTPServer, name, peer, grant, stream, freeOnComplete);
            QCOMPARE(name, JoinPath(root, "boot.bin"));
            QVERIFY(grant);
            QCOMPARE(freeOnComplete, freeIn);
            QVERIFY(stream != nullptr);
            QCOMPARE(stream->Size(), std::int64_t(4));
        }
        {
            String name = "new.bin";
            bool grant = true;
            bool freeOnComplete = false;
            std::unique_ptr<TStream> stream;
            form->TFTPServerWriteFile(form->TFTPServer, name, peer, grant, stream, freeOnComplete);
            QCOMPARE(name, JoinPath(root, "new.bin"));
            QVERIFY(grant && freeOnComplete && stream != nullptr);
            stream->Write("abc", 3);
            stream->Commit();
            stream.reset();
            QCOMPARE(readFile(share + "/new.bin"), QByteArray("abc"));
        }
        const QStringList before = logLines(form->Memo1);
        for (const char* refused : {"../boot.bin", "missing.bin"}) {
            for (bool write : {false, true}) {
                if (write && String(refused) == "missing.bin") continue;  // a write creates it
                String name = refused;
                bool grant = true;
                bool freeOnComplete = false;
                std::unique_ptr<TStream> stream;
                if (write) form->TFTPServerWriteFile(form->TFTPServer, name, peer, grant, stream, freeOnComplete);
                else form->TFTPServerReadFile(form->TFTPServer, name, peer, grant, stream, freeOnComplete);
                QVERIFY(!grant);
                QVERIFY(stream == nullptr);
                QVERIFY(!freeOnComplete);
            }
        }
        // Refusals log nothing.
        QCOMPARE(logLines(form->Memo1), before);
    }

    void completionReleasesTheStream() {
        struct Probe : TStream {
            bool* released;
            explicit Probe(bool* r) : released(r) {}
            ~Probe() override { *released = true; }
            std::int64_t Read(void*, std::int64_t) override { return 0; }
            std::int64_t Write(const void*, std::int64_t n) override { return n; }
            std::int64_t Size() override { return 0; }
            std::int64_t Position() override { return 0; }
            void Seek(std::int64_t) override {}
        };
        bool released = false;
        form->TFTPServerTransferComplete(form->TFTPServer, false, TPeerInfo{"2001:db8::7", 7},
                                         std::make_unique<Probe>(&released), true);
        QVERIFY(released);
        form->TFTPServerTransferComplete(form->TFTPServer, true, TPeerInfo{"192.0.2.9", 9}, nullptr, false);
        form->TFTPServerStatus(form->TFTPServer, 0, " verbatim\ttext ");
        QCOMPARE(logLines(form->Memo1).mid(2), QStringList({"[TransferComplete]\t2001:db8::7",
                                                            "[TransferComplete]\t192.0.2.9",
                                                            "[OnStatus]\t verbatim\ttext "}));
    }

    void portTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("rejected");  // the component cannot use it: error box
        QTest::newRow("letters") << "abc" << "69" << 69 << false;
        QTest::newRow("empty") << "" << "69" << 69 << false;
        QTest::newRow("trailing letters") << "69x" << "69" << 69 << false;
        QTest::newRow("beyond 32 bits") << "99999999999" << "69" << 69 << false;
        QTest::newRow("leading zeros") << "0069" << "69" << 69 << false;
        QTest::newRow("plus sign") << "+69" << "69" << 69 << false;
        QTest::newRow("negative") << "-5" << "-5" << -5 << true;
        QTest::newRow("above 65535") << "70000" << "70000" << 70000 << true;
    }

    void portTexts() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QFETCH(int, port);
        QFETCH(bool, rejected);
        form->m_port->SetText(s(text));
        click(form->Button1);
        QCOMPARE(q(form->m_port->Text()), shown);
        QCOMPARE(form->TFTPServer->DefaultPort(), port);
        if (form->TFTPServer->Active()) {
            // Port 69 may be taken or need privileges here; when it could be
            // bound, it is the port served.
            QVERIFY(!rejected);
            QCOMPARE(form->TFTPServer->BoundPorts(), std::vector<std::uint16_t>{std::uint16_t(port)});
            click(form->Button1);
        } else {
            QCOMPARE(boxes->texts.size(), 1);
            QVERIFY(!boxes->texts[0].isEmpty());
            boxes->texts.clear();
            QVERIFY(form->m_port->Enabled() && form->m_path->Enabled());
            QCOMPARE(form->Button1->Caption(), String("Start Server"));
        }
        QVERIFY(!form->TFTPServer->Active());
    }

    void sharePath_data() {
        QTest::addColumn<QString>("path");       // relative to the temporary directory
        QTest::addColumn<bool>("fallback");
        QTest::newRow("existing directory") << "share" << false;
        QTest::newRow("new directory") << "fresh" << false;
        QTest::newRow("an existing file") << "plain.txt" << false;
        QTest::newRow("missing parent") << "no/such/parent" << true;
    }

    void sharePath() {
        QFETCH(QString, path);
        QFETCH(bool, fallback);
        writeFile(dir->filePath("plain.txt"), "a file");
        const String typed = s(dir->filePath(path));
        form->m_path->SetText(typed);
        // The fallback "C:\TFTP-ROOT" is <home>/TFTP-ROOT; remove it again only
        // when this test made it.
        const QString fallbackDir = q(NativePath("C:\\TFTP-ROOT").value_or(""));
        const bool hadFallback = QFileInfo(fallbackDir).exists();

        QVERIFY(start() != 0);
        if (fallback) {
            QCOMPARE(form->m_path->Text(), String("C:\\TFTP-ROOT"));
            QVERIFY(QFileInfo(fallbackDir).isDir());
            QVERIFY(!QFileInfo::exists(q(typed)));
        } else {
            QCOMPARE(form->m_path->Text(), typed);
            QVERIFY(QFileInfo::exists(q(typed)));
        }
        click(form->Button1);
        if (fallback && !hadFallback) QDir().rmdir(fallbackDir);
    }

    void startStopStart() {
        const std::uint16_t first = start();
        QVERIFY(first != 0);
        QCOMPARE(form->Button1->Caption(), String(" Shutdown Server "));
        QCOMPARE(form->Label3->Caption(), String("TFTP Server Active"));
        QCOMPARE(form->Label3->Font().Color(), clGreen);
        QVERIFY(!form->m_port->Enabled() && !form->m_path->Enabled());
        QVERIFY(widgetOf(*form->m_port)->isEnabled() == false);
        QCOMPARE(form->TFTPServer->BoundPorts(), std::vector<std::uint16_t>{first});

        click(form->Button1);
        QVERIFY(!form->TFTPServer->Active());
        QCOMPARE(form->Button1->Caption(), String(" Start Service "));
        QCOMPARE(form->Label3->Caption(), String("TFTP Server Shutdown"));
        QCOMPARE(form->Label3->Font().Color(), clRed);
        QVERIFY(form->m_port->Enabled() && form->m_path->Enabled());

        // A changed port is the one the next start serves.
        const std::uint16_t second = start();
        QVERIFY(second != 0);
        QCOMPARE(form->TFTPServer->BoundPorts(), std::vector<std::uint16_t>{second});
        QCOMPARE(form->Button1->Caption(), String(" Shutdown Server "));
        QCOMPARE(form->Label3->Caption(), String("TFTP Server Active"));

        QStringList sentences;
        for (const QString& line : logLines(form->Memo1))
            if (line.endsWith('!')) sentences << line;
        QCOMPARE(sentences, QStringList({"Start TFTP Server!", "Shutdown TFTP Server!", "Start TFTP Server!"}));
    }

    void listeningLineComesJustBeforeTheStartLine() {
        // The engine's report is delivered while SetActive(true) runs, so it
        // is always the line before the window's own, start after start.
        for (int round = 0; round < 25; ++round) {
            click(form->Button2);
            QVERIFY(start() != 0);
            const QStringList lines = logLines(form->Memo1);
            const qsizetype started = lines.indexOf("Start TFTP Server!");
            QVERIFY2(started >= 2, qPrintable(lines.join('\n')));
            QVERIFY2(lines[started - 1].startsWith("[OnStatus]\tListening for TFTP on UDP port " +
                                                   q(form->m_port->Text())),
                     qPrintable(QString("round %1:\n").arg(round) + lines.join('\n')));
            click(form->Button1);
            QVERIFY(!form->TFTPServer->Active());
        }
    }

    void cleanLogWhileRunning() {
        writeFile(share + "/boot.bin", randomBytes(2'000, 3));
        const std::uint16_t port = start();
        QVERIFY(port != 0);
        click(form->Button2);
        QVERIFY(form->TFTPServer->Active());
        // The server's own notes may still be arriving from its threads: the
        // header stands alone, and whatever follows is a server line.
        const QStringList cleaned = logLines(form->Memo1);
        QCOMPARE(cleaned.value(0), QString("Log Window "));
        for (const QString& line : cleaned.mid(1)) QVERIFY2(line.startsWith("[OnStatus]\t"), qPrintable(line));
        QCOMPARE(curl({"-o", dir->filePath("out.bin"), url(port, "boot.bin")}).exitCode, 0);
        waitForLine("[TransferComplete]\t127.0.0.1");
        const QStringList lines = logLines(form->Memo1);
        QCOMPARE(lines[0], QString("Log Window "));
        QVERIFY2(lines[1].startsWith("[UDP Read] \t") || lines[1].startsWith("[OnStatus]\t"), qPrintable(lines[1]));
        QCOMPARE(form->Button1->Caption(), String(" Shutdown Server "));
    }

    void failedStartLeavesFieldsEditable() {
        std::uint16_t port = 0;
        std::optional<PortBlocker> blocker;
        for (int attempt = 0; attempt < 5 && !(blocker && blocker->bound()); ++attempt) {
            port = freeUdpPort();
            blocker.emplace(port);
        }
        QVERIFY(blocker->bound());
        form->m_port->SetText(std::to_string(port));
        click(form->Button1);
        QVERIFY(!form->TFTPServer->Active());
        QCOMPARE(boxes->texts.size(), 1);
        QVERIFY2(boxes->texts[0].contains(QString::number(port)), qPrintable(boxes->texts[0]));
        boxes->texts.clear();
        QVERIFY(form->m_port->Enabled() && form->m_path->Enabled());
        QCOMPARE(form->Button1->Caption(), String("Start Server"));
        QCOMPARE(form->Label3->Caption(), String("Status : TFTP Server Shutdown."));
        QVERIFY(!logLines(form->Memo1).contains("Start TFTP Server!"));

        // Once the port is free the same click starts the server.
        blocker.reset();
        click(form->Button1);
        QVERIFY(form->TFTPServer->Active());
        QCOMPARE(form->TFTPServer->BoundPorts(), std::vector<std::uint16_t>{port});
    }

    void privilegedPortNeedsRights() {
        // Without the right to bind ports below 1024 the start fails, and the
        // box tells the operator how to get it.
        QFile startFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        if (startFile.open(QIODevice::ReadOnly) && startFile.readAll().trimmed().toInt() <= 69)
            QSKIP("anyone may bind port 69 on this machine");
        if (geteuid() == 0) {
            // Root may bind it: run this test once more as an ordinary user.
            rerunAsNobody("privilegedPortNeedsRights");
            return;
        }
        form->m_port->SetText("69");
        click(form->Button1);
        QVERIFY(!form->TFTPServer->Active());
        QCOMPARE(boxes->texts.size(), 1);
        QVERIFY2(boxes->texts[0].contains("setcap cap_net_bind_service=+ep"), qPrintable(boxes->texts[0]));
        QVERIFY2(boxes->texts[0].contains("root"), qPrintable(boxes->texts[0]));
        boxes->texts.clear();
        QVERIFY(form->m_port->Enabled() && form->m_path->Enabled());
    }

    void writableFileInALockedDirectoryIsWrittenInPlace() {
        // The share directory takes no temporary file, but the file in it may
        // be written: the upload goes over it in place, and the log says the
        // replace was not atomic. Permissions bind only an ordinary user.
        if (geteuid() == 0) {
            rerunAsNobody("writableFileInALockedDirectoryIsWrittenInPlace");
            return;
        }
        writeFile(share + "/boot.bin", randomBytes(20'000, 3));
        QVERIFY(QFile::setPermissions(share, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                 QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        const QByteArray content = randomBytes(3'000, 8);
        const QString local = dir->filePath("local.bin");
        writeFile(local, content);
        const std::uint16_t port = start();
        QVERIFY(port != 0);
        const Run run = curl({"-T", local, url(port, "boot.bin")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        waitForLine("[TransferComplete]\t127.0.0.1");
        QCOMPARE(readFile(share + "/boot.bin"), content);
        QCOMPARE(listing(share), QStringList{"boot.bin"});
        const QString note = "[OnStatus]\t" + QDir(share).filePath("boot.bin") +
                             " is written in place (its directory takes no temporary file): the replace is not "
                             "atomic, and its old content is gone if the upload fails";
        QVERIFY2(logLines(form->Memo1).contains(note), qPrintable(logLines(form->Memo1).join('\n')));
        QVERIFY(QFile::setPermissions(share, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void stopSignalDuringAnUploadLeavesNoStagedFile_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void stopSignalDuringAnUploadLeavesNoStagedFile() {
        // The program, stopped by a signal in the middle of an upload that
        // announced 16 MiB, closes as if the operator had closed it: the
        // upload is abandoned and its preallocated staged file removed.
        QFETCH(int, signal);
        writeFile(share + "/keep.bin", "old content");
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(), {"--serve-until-stopped", share});
        QVERIFY(program.waitForStarted());
        QVERIFY(waitFor([&] { return program.canReadLine(); }));
        const QByteArray line = program.readLine().trimmed();
        QVERIFY2(line.startsWith("port "), line.constData());
        const auto port = static_cast<std::uint16_t>(line.mid(5).toUInt());

        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char wrq[] = "\0\2keep.bin\0octet\0tsize\0" "16777216";
        sendto(fd, wrq, sizeof wrq, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        QCOMPARE(poll(&p, 1, 10000), 1);
        char answer[64];
        sockaddr_in session{};
        socklen_t length = sizeof session;
        QVERIFY(recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&session), &length) >= 2);
        QCOMPARE(int(answer[1]), 6);  // OACK: tsize accepted, space reserved
        QByteArray data("\0\3\0\1", 4);
        data.append(QByteArray(512, 'n'));
        sendto(fd, data.constData(), data.size(), 0, reinterpret_cast<sockaddr*>(&session), length);
        QCOMPARE(poll(&p, 1, 10000), 1);
        QCOMPARE(recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr), ssize_t(4));  // ACK 1
        const auto staged = [&] { return listing(share).filter(QRegularExpression("\\.part$")); };
        QCOMPARE(staged().size(), 1);

        QCOMPARE(kill(static_cast<pid_t>(program.processId()), signal), 0);
        QVERIFY2(program.waitForFinished(30000), "the program did not stop");
        close(fd);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(staged(), QStringList{});
        QCOMPARE(listing(share), QStringList{"keep.bin"});
        QCOMPARE(readFile(share + "/keep.bin"), QByteArray("old content"));
    }

    void stopOrCloseDuringALargeTransfer_data() {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("stop") << false;
        QTest::newRow("close the window") << true;
    }

    void stopOrCloseDuringALargeTransfer() {
        QFETCH(bool, closeWindow);
        constexpr int kSize = 64 * 1024 * 1024;
        writeFile(share + "/large.bin", randomBytes(kSize, 4));
        const std::uint16_t port = start();
        QVERIFY(port != 0);

        const QString out = dir->filePath("large.out");
        QProcess client;
        client.start("curl", {"-sS", "--max-time", "120", "-o", out, url(port, "large.bin")});
        QVERIFY(client.waitForStarted());
        QVERIFY(waitFor([&] { return QFileInfo(out).size() > 256 * 1024; }));

        if (closeWindow) {
            delete form;
            form = nullptr;
        } else {
            click(form->Button1);
            QVERIFY(!form->TFTPServer->Active());
            QCOMPARE(form->Button1->Caption(), String(" Start Service "));
        }
        // The client is told (an ERROR packet), long before its own time-out.
        QVERIFY(client.waitForFinished(20000));
        QVERIFY(client.exitCode() != 0);
        QVERIFY(QFileInfo(out).size() < kSize);
        if (!closeWindow) waitForLine("[TransferComplete]\t127.0.0.1");
    }
};

// The program as its entry point runs it, on a share and an ephemeral port
// given here: the main form created by the application, started, its port
// printed, the message loop run until something closes it.
int serveUntilStopped(const char* sharePath) {
    Application->CreateForm<TForm1>(&Form1);
    Form1->m_path->SetText(sharePath);
    Form1->m_port->SetText("0");
    Form1->Button1Click(nullptr);
    // Said once the message loop runs: only then are stop signals watched,
    // and the test may send one as soon as it has read this line.
    const auto port = static_cast<unsigned>(Form1->TFTPServer->BoundPorts().at(0));
    QTimer::singleShot(0, [port] {
        std::printf("port %u\n", port);
        std::fflush(stdout);
    });
    Application->Run();
    return 0;
}

int main(int argc, char** argv) {
    Application->Initialize();
    if (argc == 3 && std::strcmp(argv[1], "--serve-until-stopped") == 0) return serveUntilStopped(argv[2]);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "EndToEndTest.moc"
