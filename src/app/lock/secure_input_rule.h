#pragma once
// Who owns the keyboard while another client holds it (a password prompt's grab) under the host
// lock, and the small text helpers of the lock's log. Pure decisions; any thread.

#include <optional>
#include <string>

namespace kovra {

namespace KovraLockSecureInput {

struct Reading {
    bool secureInput = false; ///< another client holds the keyboard grab
    bool appActive = false; ///< the lock already holds the keyboard itself
    bool strict = false; ///< the setting "kovraLock.strictSecureInput"
    bool viewerConnected = false;
    double sinceRemoteInput = 0; ///< seconds; +inf when never
    double sinceLocalInput = 0; ///< seconds; +inf when never, NaN when unreadable
};

enum class Verdict { strictSetting, nobodyConnected, viewerIdle, touchedHere, nothingToDo, yieldToViewer };

inline constexpr const char* strictKey = "kovraLock.strictSecureInput";

/// First match wins: nothing to do, the strict setting, nobody connected, someone here within 15 s
/// (or an unreadable local clock), a viewer driving within 120 s, else the viewer is idle.
Verdict decide(const Reading& reading);
/// The reason a take-back verdict is logged with; empty for the other two.
std::string reason(Verdict verdict);
/// The smaller of the two remote ages, a negative or NaN age counting as never.
double sinceRemoteInput(double gateAge, double engineAge);

} // namespace KovraLockSecureInput

/// "never" for a non-finite age or one of a year or more, else whole seconds: "12 s".
std::string lockAge(double seconds);

/// The idle minutes in use for the stored setting: 5 below 1 (unset), at most 240.
int lockIdleMinutes(long long stored);
inline constexpr const char* lockIdleMinutesKey = "kovra.lock.idleMinutes";

/// How a foreground ask is paced: none before 0.15 s of wanting it, then 1 s apart, 10 s apart
/// from the sixth. `lastAskAt` 0 = none yet.
bool foregroundAskDue(double now, double wantedSince, int asks, double lastAskAt);

/// The person at this computer taking the foreground from the lock, counted per lock: each stretch
/// of wanting it back once, each ask once. The seventh stretch or a pass after the twelfth ask ends
/// the fight (the computer then goes to the system lock).
struct KovraLockForegroundFight {
    static constexpr int maxStretches = 6;
    static constexpr int maxAsks = 12;
    int stretches = 0;
    int asks = 0;
    bool over = false;
    /// One pass that wants the foreground back (`newStretch`: the last pass did not); true when
    /// this pass ends the fight.
    bool want(bool newStretch);
    void asked() { ++asks; }
};

/// The watchdog's heartbeat record as the app judges it.
struct WatchdogBeat {
    double heartbeat = 0; ///< wall seconds
    bool processAlive = false; ///< kill(pid, 0) succeeded or said EPERM
};
/// Alive: read, under 3 s old (a future stamp counts as fresh) and its process runs.
bool watchdogAlive(const std::optional<WatchdogBeat>& beat, double wallNow);
/// Needs repair: unreadable, more than 30 s old, or its process is gone.
bool watchdogNeedsRepair(const std::optional<WatchdogBeat>& beat, double wallNow);

} // namespace kovra
