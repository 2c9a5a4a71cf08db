// A leg that goes deaf while its media still flows: its room callbacks are bracketed, and a timer
// on the leg's own queue checks every 2 s, outside the room's thread, whether the leg has been
// inside one callback too long or the main thread stopped running. Also the process-wide record
// of when each leg last heard driving input from a viewer.
#pragma once

#include "engine/input/input_clocks.h"
#include "engine/input/serial_timer_queue.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

namespace HostDeafWatch {
constexpr double wedgedAfter = 10;
constexpr double mainStuckAfter = 30;
constexpr double tickEvery = 2;

struct Verdict {
    enum class Kind { healthy, deaf, mainStuck };
    Kind kind = Kind::healthy;
    std::string text;
    bool operator==(const Verdict&) const = default;
};

/// Deaf when inside a callback for more than 10 s, else main stuck when the main thread last ran
/// more than 30 s ago (never when it never ran), else healthy. Times are uptime seconds.
Verdict decide(double now, std::optional<double> callbackSince,
    const std::optional<std::string>& callbackName, std::optional<double> mainLastRan);
} // namespace HostDeafWatch

/// Records every 2 s when the main thread last got to run.
class MainLiveness {
public:
    static MainLiveness& shared();
    /// Starts the probe; later calls do nothing.
    void start();
    std::optional<double> lastRanAt() const;

private:
    MainLiveness() = default;
    mutable std::mutex lock_;
    std::optional<double> lastRan_;
    std::unique_ptr<SerialTimerQueue> queue_;
    void tick();
};

/// When each leg last received driving input (pointer, key, text or scroll verbs).
namespace InputHeard {
/// Marks `legName` as having heard input when `data` (at most 4095 bytes, from a sender with an
/// identity) carries one of the input verbs; a plain byte search, no parsing.
void noteDrivingInput(
    const std::string& legName, const std::optional<std::string>& identity, const QByteArray& data);
/// Seconds since any leg last heard input; none when none ever did.
std::optional<double> inputHeardAgo();
} // namespace InputHeard

/// One leg's watch. `callback` reads where the leg's room callbacks are (since when, which one);
/// `report` is called with a bad verdict at most every 10 s; bad verdicts are logged at most
/// every 30 s through `log`.
class DeafWatch : public std::enable_shared_from_this<DeafWatch> {
public:
    struct Hooks {
        std::function<std::optional<std::pair<double, std::string>>()> callback;
        std::function<std::optional<double>()> mainLastRan;
        std::function<double()> now;
        std::function<bool()> stopped;
        std::function<void(const std::string&)> log;
        std::function<void(const HostDeafWatch::Verdict&)> report;
        /// Asked for a main-thread stack sample with the reason, each time a bad verdict is logged.
        std::function<void(const std::string&)> sample;
        double tickEvery = HostDeafWatch::tickEvery;
    };
    static std::shared_ptr<DeafWatch> create(std::string legName, Hooks hooks);
    ~DeafWatch();

    /// Starts the main-thread probe and the tick; a second start, or one after the leg stopped,
    /// makes no second timer.
    void start();
    /// Stops the tick (asynchronously on the watch's queue).
    void stop();
    /// One check (normally run by the timer on the watch's queue).
    void tick();

private:
    DeafWatch(std::string legName, Hooks hooks);
    void schedule();

    const std::string legName_;
    Hooks hooks_;
    std::shared_ptr<SerialTimerQueue> queue_ = std::make_shared<SerialTimerQueue>("kovra.hostdeaf");
    // Touched only on queue_.
    bool running_ = false;
    SerialTimerQueue::Token timer_ = 0;
    double loggedAt_ = -1e300;
    double reportedAt_ = -1e300;
};

} // namespace kovra
