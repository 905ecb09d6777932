#include "tftp/TrivialFTPServer.h"

struct TTrivialFTPServer::Impl {
    int defaultPort = 69;
    std::vector<TSocketBinding> bindings;
    bool broadcast = false;
    bool threaded = true;
    bool active = false;
};

TTrivialFTPServer::TTrivialFTPServer(TComponent* owner) : TComponent(owner), impl_(std::make_unique<Impl>()) {}
TTrivialFTPServer::~TTrivialFTPServer() = default;
void TTrivialFTPServer::SetDefaultPort(int port) { impl_->defaultPort = port; }
int TTrivialFTPServer::DefaultPort() const { return impl_->defaultPort; }
std::vector<TSocketBinding>& TTrivialFTPServer::Bindings() { return impl_->bindings; }
void TTrivialFTPServer::SetBroadcastEnabled(bool enabled) { impl_->broadcast = enabled; }
bool TTrivialFTPServer::BroadcastEnabled() const { return impl_->broadcast; }
void TTrivialFTPServer::SetThreadedEvent(bool threaded) { impl_->threaded = threaded; }
bool TTrivialFTPServer::ThreadedEvent() const { return impl_->threaded; }
void TTrivialFTPServer::SetActive(bool active) {
    if (active) throw Exception("The TFTP engine is not built yet");
    impl_->active = false;
}
bool TTrivialFTPServer::Active() const { return impl_->active; }
std::vector<std::uint16_t> TTrivialFTPServer::BoundPorts() const { return {}; }
