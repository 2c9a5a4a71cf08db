// The one TCP listener of the agent interface on 127.0.0.1, on a thread of its own: agent
// requests (read until their declared length, at most 1,000,000 bytes) go to the router on a
// bounded pool of workers; anything else is a coding-agent hook post, judged on its first read.
// One request per connection, closed after the reply. Connections from another account on this
// computer are closed without a reply; at most 32 are open; one quiet for 15 s is closed.
#pragma once

#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTcpServer;

namespace kovra {

class AgentListener {
public:
    struct Options {
        std::uint16_t port = 9786;
        std::chrono::milliseconds idleLimit { 15000 };
        /// After a request was handed on, how long its reply may take before the connection goes.
        std::chrono::milliseconds replyLimit { 60000 };
        int maxConnections = 32;
        int workers = 8;
        /// A complete agent request and where its reply goes (any thread, once).
        std::function<void(std::string bytes, std::function<void(std::string)> reply)> request;
        /// A hook post's text: accepted or not.
        std::function<bool(const std::string& text)> hook;
        /// Whether a peer port may be served (another account's never is).
        std::function<bool(std::uint16_t peerPort, std::uint16_t ourPort)> peerAllowed;
        std::function<void(const std::string& line)> log;
        /// Once listening (the token is written here).
        std::function<void()> ready;
    };

    explicit AgentListener(Options options);
    ~AgentListener();

    /// Binds and listens; false when the port is not ours (logged as such).
    bool start();
    /// The bound port (0 before start or after a failure).
    std::uint16_t port() const;
    /// Connections open now.
    int openConnections() const;

    struct Worker; // the listener thread's side, in the .cpp

private:
    Options options_;
    QThread thread_;
    QThreadPool pool_;
    Worker* worker_ = nullptr;
};

} // namespace kovra
