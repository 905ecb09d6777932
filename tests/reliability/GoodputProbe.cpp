// Goodput through the impairing relay at 0 %, 5 % and 20 % loss (with 5 %
// duplication and 5 % reordering whenever there is loss): file bytes per
// second, downloads and uploads, lock-step and windowed. A measurement to
// read, not a test: it asserts nothing about speed.
//
//   reliability_goodput [megabytes] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Support.h"

using namespace reliability;

// Runs every combination of two directions, three option sets and three loss rates against one
// engine, 18 transfers one after another. Each table row is printed cell by cell as its transfers
// end. A failed transfer does not stop the run; it only turns the exit status to 1.
int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    Engine e(kLossTuning);
    e.keepStatuses = false;
    // Generous, like the client's 40 below: a transfer that ran out of retries under loss would
    // give no rate, only FAILED.
    e.server.Tuning().MaxRetries = 30;
    const std::string file = Pattern(megabytes * 1024 * 1024, 1);
    e.files["f"] = file;
    e.start();
    std::printf("goodput, %zu MiB file, retransmission timeouts: server 25..100 ms, client 60 ms; seed %llu\n",
                megabytes, static_cast<unsigned long long>(seed));
    std::printf("%-10s %-36s %10s %10s %10s\n", "direction", "options", "0%", "5%", "20%");
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> shapes[] = {
        {"lock-step, 512-byte blocks", {}},
        {"lock-step, blksize 1428", {{"blksize", "1428"}}},
        {"windowsize 16, blksize 1428", {{"blksize", "1428"}, {"windowsize", "16"}}},
    };
    int status = 0;
    for (bool upload : {false, true}) {
        for (const auto& [label, options] : shapes) {
            std::printf("%-10s %-36s", upload ? "upload" : "download", label);
            for (double loss : {0.0, 0.05, 0.20}) {
                Impairment odds;
                odds.drop = loss;
                odds.duplicate = loss > 0 ? 0.05 : 0;
                odds.reorder = loss > 0 ? 0.05 : 0;
                // A new relay with the same seed for each cell, so no relay state carries over
                // from the cell before.
                Relay relay(e.endpoint(), seed, odds);
                Client c(relay.endpoint());
                ClientOptions o;
                o.options = options;
                o.retries = 40;
                // The clock starts after the relay and client are built, so it covers the request,
                // the option exchange and all waits for retransmission.
                const auto t0 = std::chrono::steady_clock::now();
                const auto r = upload ? c.put("up", file, o) : c.get("f", o);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                // A download must also match the file byte for byte; for an upload the client's
                // result alone decides.
                const bool ok = r.ok && (upload || r.data == file);
                if (!ok) status = 1;
                // Decimal megabytes, though the file is sized in MiB: 4 MiB in 2 s is 4194304 / 2
                // / 1e6, printed as 2.10.
                if (ok) std::printf(" %7.2f MB/s", static_cast<double>(file.size()) / s / 1e6);
                else std::printf(" %10s", "FAILED");
                // The row has no newline yet, so without a flush a finished cell could stay in the
                // buffer during the next slow transfer.
                std::fflush(stdout);
            }
            std::printf("\n");
        }
    }
    return status;
}
