#include "tftp/TrivialFTPServer.h"

#include <algorithm>
#include <thread>

#include <asio/io_context.hpp>

#include "tftp/Admission.h"
#include "tftp/EventThreads.h"
#include "tftp/InFlight.h"
#include "tftp/Listeners.h"
#include "tftp/Net.h"
#include "tftp/ServerEvents.h"
#include "tftp/Status.h"
#include "tftp/StopFlag.h"
#include "tftp/Worker.h"

using namespace tftp;

namespace {

/// Everything that lives while the server is active. Built by
/// SetActive(true), torn down by SetActive(false). Members are declared in
/// the order they depend on each other, so they are destroyed in reverse.
struct Runtime {
    Runtime(TTrivialFTPServer& owner, const TTFTPTuning& settings)
        : tuning(settings),
          events(&owner, owner.OnTransferComplete, owner.OnStatus, owner.OnUDPRead),
          eventThreads(static_cast<TObject*>(&owner)),
          admission({&owner, owner.OnReadFile, owner.OnWriteFile, owner.FileExists}, tuning, events, eventThreads,
                    inflight, stopping, workers, listenIo),
          listeners(listenIo, tuning, owner.BroadcastEnabled(), events, eventThreads, inflight, stopping, admission) {}

    void run(const std::function<void()>& pump);
    void stop(const std::function<void()>& pump);

    const TTFTPTuning tuning;
    ServerEvents events;
    EventThreads eventThreads;
    InFlight inflight;
    StopFlag stopping;
    asio::io_context listenIo{1};
    Workers workers{events, eventThreads, inflight, stopping};
    Admission admission;
    Listeners listeners;
};

void Runtime::run(const std::function<void()>& pump) {
    // A set number of threads stays that number; by default the set starts
    // with one per core (at most 8) and grows with the transfers.
    const bool fixed = tuning.WorkerThreads > 0;
    const std::size_t n = fixed ? static_cast<std::size_t>(tuning.WorkerThreads)
                                : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    admission.start(net::RaiseDescriptorLimit());
    eventThreads.start(static_cast<std::size_t>(std::max(1, tuning.HandlerThreads)));
    const std::size_t flight = tuning.FullFlightTransfers >= 0 ? static_cast<std::size_t>(tuning.FullFlightTransfers)
        : Workers::kFullFlightPerCore * std::max(1u, std::thread::hardware_concurrency());
    workers.start(n, fixed ? n : Workers::kMaxWorkers, flight);
    listeners.start(pump);
}

void Runtime::stop(const std::function<void()>& pump) {
    stopping.raise();
    // Close the listening sockets first and wait for it, so no datagram task
    // can start after the count below reaches zero.
    listeners.close();
    admission.stop();
    workers.abortAll();

    // Wait for every handler in flight. The pump lets a handler that waits
    // for this (controlling) thread get its answer meanwhile.
    for (;;) {
        if (inflight.waitSettled(std::chrono::milliseconds(10)) && eventThreads.idle()) break;
        if (pump) pump();
    }
    eventThreads.post([this, text = DescribeStopped(listeners.ports())] { events.status(tsStopped, text); });
    while (!eventThreads.waitIdle(std::chrono::milliseconds(10)))
        if (pump) pump();

    listeners.finish();
    workers.finish();
    eventThreads.end();
}

}  // namespace

struct TTrivialFTPServer::Impl {
    int defaultPort = 69;
    std::vector<TSocketBinding> bindings;
    bool broadcast = false;
    bool threaded = true;
    TTFTPTuning tuning;
    std::unique_ptr<Runtime> runtime;
};

TTrivialFTPServer::TTrivialFTPServer(TComponent* owner) : TComponent(owner), impl_(std::make_unique<Impl>()) {}

TTrivialFTPServer::~TTrivialFTPServer() {
    if (!impl_->runtime) return;
    try {
        SetActive(false);
    } catch (const std::exception& e) {
        Report("stopping in the destructor failed", e.what());
    }
}

void TTrivialFTPServer::SetDefaultPort(int port) { impl_->defaultPort = port; }
int TTrivialFTPServer::DefaultPort() const { return impl_->defaultPort; }
std::vector<TSocketBinding>& TTrivialFTPServer::Bindings() { return impl_->bindings; }
void TTrivialFTPServer::SetBroadcastEnabled(bool enabled) { impl_->broadcast = enabled; }
bool TTrivialFTPServer::BroadcastEnabled() const { return impl_->broadcast; }
void TTrivialFTPServer::SetThreadedEvent(bool threaded) { impl_->threaded = threaded; }
bool TTrivialFTPServer::ThreadedEvent() const { return impl_->threaded; }
TTFTPTuning& TTrivialFTPServer::Tuning() { return impl_->tuning; }
bool TTrivialFTPServer::Active() const { return impl_->runtime != nullptr; }
TTFTPLoad TTrivialFTPServer::Load() const { return impl_->runtime ? impl_->runtime->admission.load() : TTFTPLoad{}; }

std::vector<std::uint16_t> TTrivialFTPServer::BoundPorts() const {
    std::vector<std::uint16_t> ports;
    if (impl_->runtime)
        ports = impl_->runtime->listeners.ports();
    return ports;
}

void TTrivialFTPServer::SetActive(bool active) {
    if (active) {
        if (impl_->runtime) return;
        if (!impl_->threaded)
            throw Exception("ThreadedEvent false is not supported: the TFTP server raises its events on its own threads");
        const int port = impl_->defaultPort;
        if (port < 0 || port > 65535)
            throw Exception("Port " + std::to_string(port) + " is out of range: a UDP port is a number from 0 to 65535");
        // One binding follows the default port; with several, a binding's
        // own port counts and 0 means the default one.
        std::vector<TSocketBinding> bindings = impl_->bindings;
        if (bindings.empty()) bindings.push_back({});
        for (auto& b : bindings)
            if (impl_->bindings.size() <= 1 || b.Port == 0) b.Port = static_cast<std::uint16_t>(port);
        auto runtime = std::make_unique<Runtime>(*this, impl_->tuning);
        for (const auto& b : bindings) runtime->listeners.bind(b);  // throws: nothing started, nothing kept
        // Published before any thread starts, so a handler that asks Active()
        // or BoundPorts() reads a settled value.
        impl_->runtime = std::move(runtime);
        try {
            impl_->runtime->run(StopWaitPump);
        } catch (const std::system_error& e) {
            impl_->runtime.reset();
            throw Exception(std::string("Cannot start the TFTP server's threads: ") + e.what());
        }
        return;
    }
    // Asked first, before touching anything the controlling thread owns.
    if (HandlerPool::CurrentTag() == static_cast<TObject*>(this))
        throw Exception("SetActive(false) was called from a TFTP server event handler; it must be called from the thread that controls the server");
    if (!impl_->runtime) return;
    impl_->runtime->stop(StopWaitPump);
    impl_->runtime.reset();
}

void TTrivialFTPServer::ExplainRefusal(const String& why) { tftp::SetRefusalReason(why); }
