// Tunnels of one leg to this computer's own TCP ports ("tunnel.open/data/credit/close"): one
// worker thread dials the loopback address and relays bytes both ways over non-blocking sockets,
// with a window of chunks toward the viewer (socket reading stops until credit arrives) and a cap
// on the bytes a viewer may queue toward a slow local socket. Only the viewer that opened a stream
// hears of it; every open, refusal and close goes to the audit trail.
#pragma once

#include "engine/access/active_report.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

class TunnelResponder {
public:
    /// One encoded message for the participant `to`.
    using Send = std::function<void(QByteArray message, const std::string& to)>;
    struct Options {
        Send send;
        std::function<void(const std::string&)> log;
        /// The person's switch and the port allow-list, read for every open (defaults: TunnelPolicy).
        std::function<bool()> enabled;
        std::function<std::set<int>()> allowedPorts;
        /// True when the first stream opens, false when the last one is gone; never under a lock.
        std::function<void(bool active)> onActiveChanged;
    };

    static constexpr size_t maxConcurrent = 16;
    static constexpr size_t chunkBytes = 12'000;
    static constexpr int64_t windowChunks = 64;
    static constexpr int64_t creditEvery = 16;
    /// Bytes from the viewer waiting for the local socket beyond which the stream closes.
    static constexpr size_t backlogBytes = 4 * 1024 * 1024;

    explicit TunnelResponder(Options options);
    /// Closes every stream (as shutdown) and stops the worker.
    ~TunnelResponder();
    TunnelResponder(const TunnelResponder&) = delete;
    TunnelResponder& operator=(const TunnelResponder&) = delete;

    /// Takes a "tunnel." packet from `requester` (the identity the room stamped, already checked
    /// to be the one in control); false for anything else.
    bool handle(const QByteArray& packet, const std::string& requester);
    /// Tears every stream down, each viewer told "host-shutdown"; returns once that is done.
    void shutdown();
    size_t streams() const;

private:
    struct Stream;
    struct Op {
        enum class Kind { open, data, credit, close, shutdown } kind;
        std::shared_ptr<Stream> stream;
        std::string id;
        std::string bytes;
        std::optional<int64_t> seq;
        int64_t ack = 0;
        std::string reason;
    };
    static Op opOf(Op::Kind kind, std::shared_ptr<Stream> stream)
    {
        Op op {};
        op.kind = kind;
        op.stream = std::move(stream);
        return op;
    }
    void post(Op op);
    void refuse(const std::string& id, const std::string& requester, const std::string& reason);
    void work();
    void apply(Op& op);
    void dial(const std::shared_ptr<Stream>& stream);
    void connected(const std::shared_ptr<Stream>& stream);
    void readSocket(const std::shared_ptr<Stream>& stream);
    void writeSocket(const std::shared_ptr<Stream>& stream);
    void teardown(const std::shared_ptr<Stream>& stream, bool tell, const std::string& reason);
    void sendTo(const Stream& stream, const nlohmann::json& message);
    void log(const std::string& line) const;
    /// Tells onActiveChanged when the table went from empty to not empty or back.
    void reportActive();

    const Options o_;
    ActiveReport activeReport_; // its lock is taken before lock_, never the other way
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Stream>> table_;
    std::vector<Op> ops_;
    uint64_t opsPosted_ = 0;
    uint64_t opsDone_ = 0;
    std::condition_variable opsDoneChanged_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread worker_;
    // The worker's own: every stream it still has a socket for.
    std::map<std::string, std::shared_ptr<Stream>> live_;
};

} // namespace kovra
