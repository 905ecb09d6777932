// tftp_host: the engine served headless for the benchmark, with access
// handlers that do what the program's do: the requested name is resolved in
// the share directory, downloads are opened fmOpenRead|fmShareDenyWrite and
// handed back on completion, uploads are created with fmCreate and released
// by the component (freeStreamOnComplete).
//
//   tftp_host --dir DIR [--port P (0)] [--bind IP (127.0.0.1)] [--verbose]
//             [--workers N] [--spin-us US] [--full-flight N] [--floor-us US]   (engine tuning; default: the engine's)
//
// Prints "listening port=P" once bound, nothing per transfer (unless
// --verbose), and on stop one line of counters. Stops on SIGINT, SIGTERM, or
// the end of standard input when that is a pipe or a terminal.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "tftp/TrivialFTPServer.h"
#include "toolkit/rtl/FileStream.h"
#include "toolkit/share/Share.h"

namespace {

struct Counters {
    std::atomic<long> reads{0}, writes{0}, refused{0}, ok{0}, failed{0};
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir, bind = "127.0.0.1";
    int port = 0;
    bool verbose = false;
    int workers = -1, spinUs = -1, fullFlight = -2, floorUs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--bind" && i + 1 < argc) bind = argv[++i];
        else if (a == "--verbose") verbose = true;
        else if (a == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
        else if (a == "--spin-us" && i + 1 < argc) spinUs = std::atoi(argv[++i]);
        else if (a == "--full-flight" && i + 1 < argc) fullFlight = std::atoi(argv[++i]);
        else if (a == "--floor-us" && i + 1 < argc) floorUs = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: tftp_host --dir DIR [--port P] [--bind IP] [--verbose]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "tftp_host: --dir is required\n");
        return 2;
    }

    // Every thread the component starts inherits this mask, so the signals
    // reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Counters n;
    TTrivialFTPServer server(nullptr);
    server.SetDefaultPort(port);
    server.Bindings().clear();
    TSocketBinding b;
    b.IP = bind;
    b.Port = static_cast<std::uint16_t>(port);
    server.Bindings().push_back(b);
    if (workers >= 0) server.Tuning().WorkerThreads = workers;
    if (spinUs >= 0) server.Tuning().SpinMicroseconds = spinUs;
    if (fullFlight >= -1) server.Tuning().FullFlightTransfers = fullFlight;
    if (floorUs > 0) server.Tuning().MinRetransmitTimeoutUs = floorUs;

    // Both access handlers resolve the name in the share and open it with
    // their mode, as the program does; only the mode and who releases the
    // stream differ.
    const Share share(dir);
    const auto open = [&](String& fileName, std::uint16_t mode, bool& grant, std::unique_ptr<TStream>& stream) {
        const ShareName name = share.Resolve(fileName);
        if (!name) {
            grant = false;
            ++n.refused;
            return false;
        }
        fileName = name.Path();
        try {
            // Beneath the share, as the program opens, under its link policy.
            stream = share.Open(name, mode);
            return true;
        } catch (const EStreamError& e) {
            if (verbose) std::fprintf(stderr, "refused: %s\n", e.what());
            // A name too long for the file system, or no descriptor left,
            // is raised, as the program does, so the client hears why
            // rather than "File not found" or "Access violation".
            if (e.code() == std::errc::filename_too_long || e.code() == std::errc::too_many_files_open ||
                e.code() == std::errc::too_many_files_open_in_system)
                throw;
            grant = false;
            ++n.refused;
            return false;
        }
    };
    server.OnReadFile = [&](TObject*, String& fileName, const TPeerInfo&, bool& grant,
                            std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        ++n.reads;
        if (open(fileName, fmOpenRead | fmShareDenyWrite, grant, stream)) freeOnComplete = false;
    };
    server.OnWriteFile = [&](TObject*, String& fileName, const TPeerInfo&, bool& grant,
                             std::unique_ptr<TStream>& stream, bool& freeOnComplete) {
        ++n.writes;
        if (open(fileName, fmCreate, grant, stream)) freeOnComplete = true;
    };
    // A refused name is looked up only when it was resolved into the share.
    server.FileExists = [&](const String& requested, const String& handled) {
        return share.FileExists(requested, handled);
    };
    server.OnTransferComplete = [&](TObject*, bool success, const TPeerInfo&, std::unique_ptr<TStream> stream,
                                    bool) {
        stream.reset();  // the program releases a download's stream here
        ++(success ? n.ok : n.failed);
    };
    if (verbose)
        server.OnStatus = [](TObject*, int code, const String& text) {
            std::fprintf(stderr, "[%d] %s\n", code, text.c_str());
        };

    try {
        server.SetActive(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tftp_host: %s\n", e.what());
        return 1;
    }
    std::vector<std::uint16_t> ports = server.BoundPorts();
    std::printf("listening port=%u\n", ports.empty() ? 0u : ports.front());
    std::fflush(stdout);

    struct stat st {};
    bool watchStdin = ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || ::isatty(0));
    if (watchStdin) {
        // The end of standard input stops the host like a signal does.
        std::thread([] {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.SetActive(false);
    std::fprintf(stderr, "tftp_host: reads=%ld writes=%ld refused=%ld ok=%ld failed=%ld\n", n.reads.load(),
                 n.writes.load(), n.refused.load(), n.ok.load(), n.failed.load());
    return 0;
}
