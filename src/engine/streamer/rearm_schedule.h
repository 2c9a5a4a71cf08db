// Standby and re-arm decisions of the shared capture: when capture should be idle, when a stream
// leaked into standby, and the watchdog's back-off for a capture that died
// or keeps stopping. Pure: the streamer keeps the state and passes wall-clock seconds in.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kovra {

namespace StandbyPolicy {
/// Capture should be idle: standby asked for, or parked for the cable display.
bool idleWanted(bool standbyAsked, bool cablePark);
/// Capture should be idle, a stream is still live and no restart runs: the watchdog stops it.
bool standbyLeak(bool intentionalIdle, bool streamLive, bool restarting);
/// "idle(cable display) → stopping capture (…)" or "idle(no viewer) → …".
std::string idleLine(bool cableOwnerHeld);
/// The bounded stop of the idle path timed out: "standby stop: <exceeded text> — abandoning the stream".
std::string standbyStopAbandonedLine(const std::string& exceededText);
/// The same for a restart: "capture restart: <exceeded text> — abandoning the old stream".
std::string restartStopAbandonedLine(const std::string& exceededText);
} // namespace StandbyPolicy

namespace ReArmSchedule {
inline constexpr double tickSeconds = 2.0;
inline constexpr const char* boundedStopName = "SCStream.stopCapture";
inline constexpr double boundedStopSeconds = 3.0;
inline constexpr double stallSeconds = 20.0;
/// A stream that stops sooner than this after it started counts toward a stop series.
inline constexpr double stableRunSeconds = 60.0;
/// Pause after attempt n (from 1): min(5 × 2^(n−1), 60) seconds.
double pauseSeconds(int64_t attempt);
} // namespace ReArmSchedule

/// The re-arm watchdog's bookkeeping. Not thread-safe: the streamer keeps it under one lock.
class ReArmWatchdog {
public:
    struct Flags {
        bool wantCapture = false;
        bool intentionalIdle = false;
        bool streamLive = false;
        bool restarting = false;
        bool enforcingStandby = false;
    };
    struct Action {
        enum class Kind { none, enforceStandby, revive };
        Kind kind = Kind::none;
        int64_t attempt = 0; // revive: the attempt number
        double pause = 0; // revive: seconds until the next attempt may run
        std::string line; // the log line, empty for none
    };
    enum class StopVerdict { restartNow, leaveToWatchdog };

    /// One 2-second tick at `now` (wall-clock seconds).
    Action tick(const Flags& flags, double now);
    /// A stream started: the pause series resets (a stop series is only forgiven once the stream
    /// has run for stableRunSeconds, see noteStreamStopped).
    void noteStartSucceeded(double now);
    /// The platform ended the running stream on its own at `now`. The first stop restarts at
    /// once; a stream that keeps stopping soon after its start is left dead for the watchdog, with
    /// a pause that grows like the re-arm series.
    StopVerdict noteStreamStopped(double now);
    /// Everything back to the start (stop(), the idle tail, a new watchdog).
    void reset();
    /// Wanted, not idle, no stream and dead for more than 20 seconds.
    bool captureStalled(const Flags& flags, double now) const;

    int64_t attempts() const { return attempts_; }
    double nextReArmAt() const { return nextReArmAt_; }
    std::optional<double> deadSince() const { return deadSince_; }

private:
    int64_t attempts_ = 0;
    double nextReArmAt_ = 0;
    std::optional<double> deadSince_;
    std::optional<double> startedAt_;
    int64_t shortRuns_ = 0;
};

/// Generation bookkeeping of the display-wake hold: each wake supersedes the release scheduled
/// by the one before, so the hold lasts until holdSeconds after the newest wake.
class DisplayWakeHold {
public:
    static constexpr double holdSeconds = 60.0;
    /// A wake happened; schedule releaseDue(returned generation) holdSeconds from now.
    uint64_t noteWake() { return ++generation_; }
    /// Whether the release scheduled with `generation` should still release.
    bool releaseDue(uint64_t generation) const { return generation == generation_; }

private:
    uint64_t generation_ = 0;
};

} // namespace kovra
