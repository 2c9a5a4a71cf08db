// Standby and re-arm decisions of the shared capture: when capture should be idle, when a stream
// leaked into standby, and the watchdog's back-off for a capture that died or keeps stopping.
// Pure: the streamer keeps the state (its re-arm tick) and asks these.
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
inline constexpr const char* boundedStopName = "the capture stream's stop";
inline constexpr double boundedStopSeconds = 3.0;
inline constexpr double stallSeconds = 20.0;
/// A stream that stops sooner than this after it started counts toward a stop series.
inline constexpr double stableRunSeconds = 60.0;
/// Pause after attempt n (from 1): min(5 × 2^(n−1), 60) seconds.
double pauseSeconds(int64_t attempt);
} // namespace ReArmSchedule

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
