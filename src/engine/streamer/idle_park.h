// Idle switches: parking a leg's statistics timer while nobody watches (with a latch that applies
// park and resume steps in order), and the idle rules of the pointer stream, the constant frame
// rate and the screensaver scan.
#pragma once

#include "engine/streamer/policy_support.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kovra {

namespace IdleStatsPark {
inline constexpr const char* envKey = "KOVRA_IDLE_STATS_PARK";
bool enabled(const Environment& env);
/// Whether the leg's screen track should keep reporting statistics.
bool shouldReport(int viewers, bool publishInFlight, bool swappingCodec, bool parkEnabled);
} // namespace IdleStatsPark

/// Per publisher: what was last applied to which screen track, and a chain that runs the apply
/// steps one after another on a worker thread of its own (never on the caller's thread).
/// Thread-safe. Destruction waits for the steps already enqueued.
class StatsParkLatch {
public:
    using TrackId = const void*;
    using Step = std::function<void()>;

    StatsParkLatch() = default;
    ~StatsParkLatch();
    StatsParkLatch(const StatsParkLatch&) = delete;
    StatsParkLatch& operator=(const StatsParkLatch&) = delete;

    /// The reporting state to apply to `track` now, or nullopt when nothing changes.
    std::optional<bool> transition(bool want, TrackId track);
    /// The state last applied to `track`; true for a track the latch does not hold.
    bool current(TrackId track) const;
    /// Runs `step` after every step enqueued before it; returns at once.
    void enqueue(Step step);
    /// Blocks until every step enqueued before the call has finished.
    void drain();

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TrackId trackID_ = nullptr;
    bool hasTrack_ = false;
    bool applied_ = true;
    std::deque<Step> steps_;
    uint64_t enqueued_ = 0;
    uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

namespace IdleTimers {
inline constexpr const char* pointerEnvKey = "KOVRA_PTR_IDLE_SLOW";
inline constexpr const char* cfpsEnvKey = "KOVRA_CFPS_IDLE_CANCEL";
inline constexpr const char* saverEnvKey = "KOVRA_SAVER_SCAN_EVERY";
inline constexpr int pointerWatchedMs = 33;
inline constexpr int pointerIdleMs = 1000;
inline constexpr int pointerIdleGraceMs = 2000;
inline constexpr int saverScanEveryDefault = 15;

bool pointerSlowEnabled(const Environment& env);
int pointerIntervalMs(bool watched, bool slowEnabled);
bool cfpsCancelEnabled(const Environment& env);
bool cfpsTimerWanted(bool constantFPS, bool captureActive, bool cancelEnabled);
/// A whole positive decimal integer from KOVRA_SAVER_SCAN_EVERY, else 15.
int64_t saverScanEvery(const Environment& env);
/// Whether to read the screensaver state now rather than use the cached answer.
bool saverShouldScan(int64_t tick, int64_t every, std::optional<bool> cached);
} // namespace IdleTimers

} // namespace kovra
