// The one TCP listener of the agent interface on 127.0.0.1, on a thread of its own: agent
// requests (read until their declared length, at most 1,000,000 bytes) go to the router on a
// bounded pool of workers; anything else is a coding-agent hook post, judged on its first read.
// One request per connection, closed after the reply. Connections from another account on this
// computer are closed without a reply; at most 32 are open, at most 8 of them from one process,
// at most 16 still sending their requests (a new one closes the oldest of those);
// a request not complete within 5 s of the connection is closed. A peer that closes only its
// sending side after its request still gets its reply; one that closes its whole end (or whose
// process goes) is told to the request as gone. A reply says whether it reached a peer still
// there, for the verbs that must know.
#pragma once

#include "engine/agent/agent_http.h"

#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QTcpServer;

namespace kovra {

class AgentListener {
public:
    struct Options {
        std::uint16_t port = 9786;
        /// How long a connection may take to send its whole request (from the accept, however
        /// the bytes trickle in).
        std::chrono::milliseconds readLimit { 5000 };
        /// After a request was handed on, how long its reply may take before the connection goes.
        std::chrono::milliseconds replyLimit { 60000 };
        /// A longer (or shorter) reply limit for some requests (screen control waits for the
        /// person); none: `replyLimit`.
        std::function<std::optional<std::chrono::milliseconds>(const std::string& request)> replyLimitFor;
        int maxConnections = 32;
        /// Connections one peer process may hold at once (checked once `maxPerProcess` are open).
        int maxPerProcess = 8;
        /// Connections still sending their requests at once, whatever processes hold them: a new
        /// one closes the oldest of those.
        int maxIdle = 16;
        int workers = 8;
        /// A complete agent request and where its reply goes (any thread, once). The reply's
        /// `delivered` (when given) hears on the listener's thread whether the bytes reached the peer.
        std::function<void(
            std::string bytes, std::function<void(std::string reply, ReplyDelivered delivered)> reply)>
            request;
        /// A hook post's text: accepted or not.
        std::function<bool(const std::string& text)> hook;
        /// Whether a peer port may be served (another account's never is).
        std::function<bool(std::uint16_t peerPort, std::uint16_t ourPort)> peerAllowed;
        /// The processes holding the peers' ends of these ports, where they can be found.
        std::function<std::map<std::uint16_t, std::int32_t>(
            const std::vector<std::uint16_t>& peerPorts, std::uint16_t ourPort)>
            peerProcesses;
        std::function<void(const std::string& line)> log;
        /// Once listening (the token is written here).
        std::function<void()> ready;
    };

    /// The connection of a request being served, as a verb that waits long needs it: told once
    /// when the peer has gone (it closed its whole end, or its process went) before the reply.
    /// Any thread.
    class Peer {
    public:
        /// `gone` runs once, on the listener's thread, when the peer goes (at once if it has).
        void whenGone(std::function<void()> gone);
        void markGone();
        bool isGone() const;

    private:
        mutable std::mutex lock_;
        bool gone_ = false;
        std::vector<std::function<void()>> waiting_;
    };
    /// The peer of the request `Options::request` is handling on this thread now; none elsewhere.
    static std::shared_ptr<Peer> servingPeer();

    explicit AgentListener(Options options);
    ~AgentListener();

    /// Binds and listens; false when the port is not ours (logged as such).
    bool start();
    /// The bound port (0 before start or after a failure).
    std::uint16_t port() const;
    /// Connections open now.
    int openConnections() const;
    /// Connections taken from the listening queue so far (served or closed at once).
    std::uint64_t handledConnections() const;

    struct Worker; // the listener thread's side, in the .cpp

private:
    Options options_;
    QThread thread_;
    QThreadPool pool_;
    Worker* worker_ = nullptr;
};

} // namespace kovra
