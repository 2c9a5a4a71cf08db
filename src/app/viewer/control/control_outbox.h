// The session's one outgoing queue of control messages: appended from the main thread without
// blocking, drained in order by one coroutine that owns the publish path (and so the room) and
// awaits each publish before taking the next. Lossy items queued more than 2 s before their turn
// (pointer moves held up by a reconnect) are dropped and counted; reliable ones always go.
#pragma once

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::viewer::control {

/// A numbered run of parts whose whole time is logged (clipboard chunks, speed-probe parts).
struct OutTag {
    std::string kind;
    std::string id;
    int64_t i = 0;
    int64_t n = 0;
    double queuedAt = 0; // uptime
};

struct OutItem {
    QByteArray payload;
    bool reliable = true;
    std::optional<OutTag> tag;
    double queuedAt = 0; // uptime when appended
};

class ControlOutbox : public std::enable_shared_from_this<ControlOutbox> {
public:
    static constexpr double lossyMaxAge = 2.0;
    static constexpr double failureLineEvery = 60.0;
    using Publish = std::function<QCoro::Task<void>(QByteArray payload, bool reliable)>;
    using Log = std::function<void(const std::string&)>;

    static std::shared_ptr<ControlOutbox> create(
        Publish publish, std::string deviceName, Log log, std::function<double()> uptime);

    /// Queues one message (stamped with its queue time) and starts the drain when idle. Ignored
    /// after finish(). Any thread; the drain itself runs on the main thread.
    void append(QByteArray payload, bool reliable, std::optional<OutTag> tag = std::nullopt);
    /// No more appends; what is queued is still published, then the drain ends.
    void finish();
    /// Nothing queued and no publish in flight.
    bool idle() const;
    /// Lossy items dropped for age so far.
    int64_t lossyDropped() const;

private:
    ControlOutbox(Publish publish, std::string deviceName, Log log, std::function<double()> uptime);
    static QCoro::Task<void> drain(std::shared_ptr<ControlOutbox> self);
    void startDrainOnMain();
    void publishedPart(const OutItem& item, double started, double ended);

    const Publish publish_;
    const std::string deviceName_;
    const Log log_;
    const std::function<double()> uptime_;

    mutable std::mutex lock_;
    std::deque<OutItem> queue_;
    bool running_ = false;
    bool finished_ = false;
    int64_t lossyDropped_ = 0;

    // The drain's own records (only the drain touches them).
    double lastFailureLineAt_ = -1e18;
    struct Run {
        double queuedAt = 0;
        double firstWait = 0;
        double sum = 0;
        double longest = 0;
    };
    std::optional<Run> run_;
};

} // namespace kovra::viewer::control
