// The stand-in media server inside the test process, on 127.0.0.1: a media backend (real WebRTC
// or simulated), the signal server on a free or given port, its URL and join tokens.
#pragma once

#include "media_backend.h"
#include "server_settings.h"
#include "signal_server.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

namespace kovra::test {

class InProcessServer {
public:
    enum class Media {
        webRtc, ///< real peer connections: media and data channels are forwarded
        simulated, ///< signalling only (the simulated backend answers without media)
    };
    struct Options {
        Media media = Media::webRtc;
        std::string key = "kovrakey";
        std::string secret = "s3cret";
        /// The room that joinToken() and memberToken() name.
        std::string room = "desk";
        zadivur_server::ServerSettings settings {};
        /// Given to the WebRTC backend when set.
        std::optional<zadivur_server::MediaSettings> mediaSettings {};
    };

    /// Makes the backend (the WebRTC one throws when the media stack is unusable); call start().
    InProcessServer();
    explicit InProcessServer(Options options);
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    /// Listens on 127.0.0.1:`port` (0: any free port) with the settings of the options; false when
    /// the port cannot be had.
    bool start(uint16_t port = 0);
    /// Drops the server without a leave: its sockets and sessions vanish. The backend stays.
    void stop();
    /// stop(), then start() on the port it had: clients find a fresh server at the same URL.
    bool restart();
    bool running() const { return server_ != nullptr; }

    /// The running server (for its test controls); only while running().
    zadivur_server::SignalServer& server() const;
    zadivur_server::SignalServer* operator->() const { return &server(); }
    zadivur_server::MediaBackend& backend() const { return *backend_; }
    const Options& options() const { return options_; }

    /// The port it listens (or last listened) on, and its "ws://127.0.0.1:<port>" URL.
    uint16_t port() const { return port_; }
    std::string url() const;

    /// Tokens for `identity` in the options' room, signed with its key: room join alone, or also
    /// publish, subscribe, data and own metadata (what a client room uses).
    std::string joinToken(const std::string& identity) const;
    std::string memberToken(const std::string& identity) const;

private:
    Options options_;
    QObject context_; // the simulated backend's timers live here
    std::unique_ptr<zadivur_server::MediaBackend> backend_;
    std::unique_ptr<zadivur_server::SignalServer> server_;
    uint16_t port_ = 0;
};

} // namespace kovra::test
