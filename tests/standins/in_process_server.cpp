#include "in_process_server.h"

#include "signal_test_client.h"
#include "sim_media_backend.h"
#include "webrtc_media_backend.h"

#include <QHostAddress>

#include <stdexcept>

namespace kovra::test {

using namespace kovra::zadivur_server;

InProcessServer::InProcessServer()
    : InProcessServer(Options {})
{
}

InProcessServer::InProcessServer(Options options)
    : options_(std::move(options))
{
    if (options_.media == Media::webRtc) {
        backend_ = std::make_unique<WebRtcMediaBackend>();
        if (options_.mediaSettings)
            backend_->applySettings(*options_.mediaSettings);
    } else {
        backend_ = std::make_unique<SimMediaBackend>(&context_);
    }
}

InProcessServer::~InProcessServer()
{
    // The server's rooms hold peers of the backend: it goes first.
    stop();
}

bool InProcessServer::start(uint16_t port)
{
    stop();
    server_ = std::make_unique<SignalServer>(
        options_.settings, KeySet { { options_.key, options_.secret } }, *backend_);
    if (!server_->listen(QHostAddress::LocalHost, port)) {
        server_.reset();
        return false;
    }
    port_ = server_->port();
    return true;
}

void InProcessServer::stop()
{
    server_.reset();
}

bool InProcessServer::restart()
{
    const auto port = port_;
    stop();
    return port != 0 && start(port);
}

SignalServer& InProcessServer::server() const
{
    if (!server_)
        throw std::logic_error("the in-process server is not running");
    return *server_;
}

std::string InProcessServer::url() const
{
    return "ws://127.0.0.1:" + std::to_string(port_);
}

std::string InProcessServer::joinToken(const std::string& identity) const
{
    return roomJoinToken(identity, options_.room, options_.key, options_.secret);
}

std::string InProcessServer::memberToken(const std::string& identity) const
{
    return roomMemberToken(identity, options_.room, options_.key, options_.secret);
}

} // namespace kovra::test
