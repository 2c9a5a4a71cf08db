// Idle switches: parking a leg's statistics timer while nobody watches (with a latch that applies
// park and resume steps in order), and the idle rules of the pointer stream and the constant frame
// rate.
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
inline constexpr int pointerWatchedMs = 33;
inline constexpr int pointerIdleMs = 1000;
inline constexpr int pointerIdleGraceMs = 2000;

bool pointerSlowEnabled(const Environment& env);
bool cfpsCancelEnabled(const Environment& env);
bool cfpsTimerWanted(bool constantFPS, bool captureActive, bool cancelEnabled);
} // namespace IdleTimers

} // namespace kovra
