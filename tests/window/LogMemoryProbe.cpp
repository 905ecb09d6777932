// The log's memory under a flood, measured (not a test: run it by hand, the
// figures go to bench/results/window-log-memory.md). The real TForm1 on the
// offscreen platform:
//   1. the log alone: a million distinct lines added from another thread, as
//      the server's handlers add them;
//   2. the real program: started through Button1, a million junk datagrams
//      from 256 client ports on loopback, each logged by the server's
//      handlers ("[UDP Read]" and the engine's report of the bad datagram);
//   3. 3,000 read requests of 65,000 bytes for a file in the share, each
//      with thousands of options of bytes that are no UTF-8, each granted
//      and logged with its options.
// After each, the resident set is read with the log full and after Clean log.
// PROBE_LONG_ONLY=1 runs the third alone.
#include <QCoreApplication>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LongRequestFlood.h"
#include "main_window/Unit1.h"
#include "toolkit/gui/Forms.h"

namespace {

// Resident and peak resident set of this process, in MB.
std::pair<double, double> residentMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double rss = 0, hwm = 0;
    while (status >> key) {
        if (key == "VmRSS:") status >> rss;
        else if (key == "VmHWM:") status >> hwm;
        else status.ignore(1 << 20, '\n');
    }
    return {rss / 1024.0, hwm / 1024.0};
}

// Runs the event loop until the log has stopped growing for a while: the
// posted batches have moved everything in.
void drain(TForm1* form) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + seconds(300);
    int last = -1;
    auto stableSince = steady_clock::now();
    while (steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const int now = form->Memo1->Lines().Count();
        if (now != last) {
            last = now;
            stableSince = steady_clock::now();
        } else if (steady_clock::now() - stableSince > milliseconds(500)) {
            return;
        }
    }
}

void report(const char* phase, TForm1* form) {
    const auto [rss, hwm] = residentMB();
    std::printf("%-44s lines %6d   resident %7.1f MB   peak %7.1f MB\n", phase, form->Memo1->Lines().Count(), rss,
                hwm);
    std::fflush(stdout);
}

std::uint16_t freePort() {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin6_port);
}

}  // namespace

int main() {
    constexpr int kLines = 1'000'000;
    Application->Initialize();
    auto* form = new TForm1(Application);
    form->Show();
    report("window shown", form);

    const bool longOnly = std::getenv("PROBE_LONG_ONLY") != nullptr;
    std::atomic<bool> done{false};
    if (!longOnly) {
    std::thread writer([form, &done] {
        for (int i = 0; i < kLines; ++i)
            form->Memo1->Lines().Add("[OnStatus]\tRefused a datagram from 192.0.2." + std::to_string(i % 250) + ":" +
                                     std::to_string(1024 + i % 60000) + ": not a TFTP request (line " +
                                     std::to_string(i) + ")");
        done = true;
    });
    // The window keeps turning while the lines come, as it does serving.
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    writer.join();
    drain(form);
    report("1,000,000 distinct lines added", form);
    form->Button2->Click();
    QCoreApplication::processEvents();
    report("after Clean log", form);
    }

    const std::uint16_t port = freePort();
    form->m_port->SetText(std::to_string(port));
    const std::string share = "/tmp/tftp-log-memory-probe-" + std::to_string(getpid());
    form->m_path->SetText(share);
    form->Button1->Click();
    if (!form->TFTPServer->Active()) {
        std::fprintf(stderr, "the server did not start on port %u\n", port);
        return 1;
    }
    if (!longOnly) {
    done = false;
    std::thread flood([port, &done] {
        std::vector<int> sockets;
        for (int i = 0; i < 256; ++i) sockets.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char junk[] = "\x00\x09junk that is no TFTP packet";
        for (int i = 0; i < kLines; ++i) {
            sendto(sockets[static_cast<std::size_t>(i) % sockets.size()], junk, sizeof junk - 1, 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Paced a little, so the server's socket buffer takes most of it.
            if (i % 2000 == 1999) std::this_thread::yield();
        }
        for (int fd : sockets) close(fd);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    flood.join();
    drain(form);
    report("1,000,000 junk datagrams served and logged", form);
    form->Button2->Click();
    QCoreApplication::processEvents();
    report("after Clean log", form);
    }

    std::ofstream(share + "/pxelinux.0", std::ios::binary) << std::string(1000, 'p');
    {
        LongRequestFlood flood(port, 3000);
        while (!flood.finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    drain(form);
    std::size_t bytes = 0;
    for (int i = 0; i < form->Memo1->Lines().Count(); ++i) bytes += form->Memo1->Lines()[i].size();
    report("3,000 long read requests served and logged", form);
    std::printf("%-44s %zu bytes in the log\n", "", bytes);
    form->Button1->Click();
    drain(form);
    report("server stopped", form);
    form->Button2->Click();
    QCoreApplication::processEvents();
    report("after Clean log", form);
    delete form;
    std::system(("rm -rf " + share).c_str());
    return 0;
}
