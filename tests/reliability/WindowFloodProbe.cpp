// The window under a request flood: the real TForm1 on Qt's offscreen
// platform, started through Button1Click on a free port, flooded with
// 20,000 datagrams while a legitimate client downloads. A 10 ms timer on the
// window thread measures how long its event loop ever went without turning.
// The figure is printed; the check is only a generous bound (no gap over
// 2 s), which is what "the window stays responsive" means to an operator.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main_window/Unit1.h"
#include "tests/support/Client.h"
#include "tests/support/Pattern.h"
#include "toolkit/gui/Forms.h"

using namespace tests;
using namespace std::chrono_literals;

namespace {

std::uint16_t FreePort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
    return s.local_endpoint().port();
}

/// Runs the window's event loop until done() or the deadline.
template <class F>
bool Spin(F done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace

int main() {
    Application->Initialize();
    const auto share = std::filesystem::temp_directory_path() / ("tftp-window-flood-" + std::to_string(::getpid()));
    std::filesystem::create_directories(share);
    const std::string legit = Pattern(2 * 1024 * 1024, 5);
    std::ofstream(share / "legit.bin", std::ios::binary) << legit;
    std::ofstream(share / "small.bin", std::ios::binary) << Pattern(2000, 6);

    auto* form = new TForm1(Application);
    form->m_path->SetText(share.string());
    form->Show();
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !form->TFTPServer->Active(); ++attempt) {
        port = FreePort();
        form->m_port->SetText(std::to_string(port));
        try {
            form->Button1Click(form->Button1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "start failed: %s\n", e.what());
        }
    }
    if (!form->TFTPServer->Active()) {
        std::fprintf(stderr, "FAIL: the server did not start\n");
        return 1;
    }
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

    // The probe: the longest time between two ticks of a 10 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    long ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        last = now;
        ++ticks;
    });
    Spin([] { return false; }, 300ms);  // the log's start-up lines settle
    timer.start();
    last = clock.elapsed();

    std::atomic<bool> legitOk{false}, legitDone{false}, floodDone{false};
    std::thread legitimate([&] {
        Client c(server);
        ClientOptions o;
        o.options = {{"windowsize", "8"}, {"blksize", "1024"}};
        // Patient as a real client is (tftp-hpa waits 25 s): while the
        // flood fills the listening socket's buffer a request can be lost
        // in the kernel before the server reads it, and on a loaded machine
        // its retransmissions may need several seconds to get through.
        o.retries = 200;
        const auto r = c.get("legit.bin", o);
        legitOk = r.ok && r.data == legit;
        if (!legitOk) {
            const std::string why = r.error ? "ERROR " + std::to_string(r.error->code) + " \"" + r.error->message + "\""
                                    : !r.failure.empty() ? r.failure
                                    : r.ok ? "the data differ from the file's"
                                           : "no reason given";
            std::fprintf(stderr, "legitimate download: %s (%zu requests repeated)\n", why.c_str(), r.retransmits);
        }
        legitDone = true;
    });
    std::thread flood([&] {
        // Each request distinct (an ignored option carries its number): a
        // repeated one would be a retransmission. From an address of its
        // own: a source past its bound of transfers that never answer waits
        // until they have been silent for several timeouts, which a client
        // sharing its address would have to outlast.
        Client c(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.3"), port));
        for (int i = 0; i < 20000; ++i) {
            const std::vector<std::pair<std::string, std::string>> nonce{{"x-flood", std::to_string(i)}};
            switch (i % 4) {
            case 0: c.send(RequestBytes(1, "missing.bin", "octet", nonce)); break;
            case 1: c.send(RequestBytes(1, "small.bin", "octet", nonce)); break;
            case 2: c.send(RequestBytes(1, "../outside", "octet", nonce)); break;
            default: c.send({0x00, 0x09, 'j', 'u', 'n', 'k'}); break;
            }
        }
        floodDone = true;
    });
    const qint64 floodStart = clock.elapsed();
    const bool finished = Spin([&] { return floodDone && legitDone; }, 60s);
    const qint64 floodEnd = clock.elapsed();
    // Let the log catch up with everything the flood made it say.
    Spin([] { return false; }, 3s);
    timer.stop();
    legitimate.join();
    flood.join();

    QElapsedTimer flush;
    flush.start();
    const int lines = form->Memo1->Lines().Count();
    const qint64 flushMs = flush.elapsed();

    std::printf("[ figures  ] window under a 20000-datagram flood: %ld ticks of a 10 ms timer, largest gap %lld ms "
                "(flood and download took %lld ms), %d log lines, final flush %lld ms\n",
                ticks, static_cast<long long>(worst), static_cast<long long>(floodEnd - floodStart), lines,
                static_cast<long long>(flushMs));
    form->Button1Click(form->Button1);  // stop
    delete form;
    std::filesystem::remove_all(share);

    int status = 0;
    if (!finished) {
        std::fprintf(stderr, "FAIL: the flood or the download did not finish in 60 s\n");
        status = 1;
    }
    if (!legitOk) {
        std::fprintf(stderr, "FAIL: the legitimate download failed during the flood\n");
        status = 1;
    }
    if (worst > 2000) {
        std::fprintf(stderr, "FAIL: the window's event loop stood still for %lld ms\n", static_cast<long long>(worst));
        status = 1;
    }
    return status;
}
