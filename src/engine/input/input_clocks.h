// Two process-wide clocks of who has been using this desktop: the hardware input clock (every
// event on the desktop, sorted by origin) and the activity clock (what this app posted itself).
// Times are seconds of monotonic uptime. Safe from any thread.
#pragma once

#include "platform/event_poster.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// Uptime in seconds (CLOCK_MONOTONIC).
double uptimeSeconds();

/// The markers of this app's own injectors: "KOVR" (the viewer's input), "COHE" and "AGNT".
const std::set<int64_t>& remoteInputMarkers();

class HardwareInputClock {
public:
    using EventType = platform::InputEventType;
    enum class Driven { normal, kovra, screenSharing };

    static constexpr double neverSeen = 1e9;
    /// An idle time for a log line: "never" at or past `neverSeen`, else whole seconds and "s".
    static std::string idleText(double seconds);
    static constexpr double drivenGrace = 5;
    static constexpr double arrivalQuiet = 2;
    /// The relays' process names as the kernel keeps them (cut to 15 bytes, as processName()
    /// reads them): whose posted input is a person's, a person's hands', or screen sharing's.
    static const std::set<std::string>& personRelays();
    static const std::set<std::string>& handsRelays();
    static const std::set<std::string>& screenSharingPosters();

    /// Starts the tap once; later calls do nothing.
    static void start();
    static void note(EventType type, int64_t sourcePid, int64_t userData, double at,
        const std::function<std::optional<std::string>(int64_t)>& name);

    static bool isHardware(int64_t sourcePid);
    static bool isPerson(int64_t sourcePid, const std::optional<std::string>& processName);
    static bool isHands(int64_t sourcePid, const std::optional<std::string>& processName);
    static bool isRemoteDriven(
        int64_t sourcePid, int64_t userData, const std::optional<std::string>& processName);
    /// The process's short name (cached, at most 65 entries).
    static std::optional<std::string> processName(int64_t pid);
    static std::optional<int> slot(EventType type);
    static std::vector<double> idles(const std::vector<std::optional<double>>& lastSeen, double now);
    static Driven drivenState(std::optional<double> lastHands, std::optional<double> lastKovra,
        std::optional<double> lastScreenSharing, double grace);

    static std::optional<std::vector<double>> idlesNow();
    static std::optional<std::vector<double>> handsIdlesNow();
    static std::optional<std::vector<double>> idlesNow(const std::vector<EventType>& types);
    static std::optional<double> sinceHandsNow();
    static Driven drivenNow();

    /// "KovraHandsArrived": called with kind ("key" or "pointer") and the event's uptime, on the
    /// main thread (the Qt loop) when one runs, else on the tap's thread.
    using HandsArrived = std::function<void(const std::string& kind, double at)>;
    static int addHandsArrivedObserver(HandsArrived observer);
    static void removeHandsArrivedObserver(int id);

    /// Where one input event came from.
    struct Origin {
        bool remote = false; // posted on behalf of a remote seat
        bool hands = false; // a person's hands at this computer
        bool xtest = false; // sent by an XTest device (fake input)
        int64_t marker = 0; // the marker of fake input this app posted; 0 otherwise
        double seenAt = 0; // uptime when the tap read it
    };
    /// The origin of the newest event the tap saw at X server time `xTime` (the time a window is
    /// given with the same event); waits up to `wait` for the tap to read that far. None when the
    /// tap does not run or saw no event at that time.
    static std::optional<Origin> originAt(uint32_t xTime, std::chrono::milliseconds wait);

    /// Every event the tap sees, on the tap's thread (the host lock counts the remote input that
    /// passes its gate). Observers must return quickly.
    using EventObserver = std::function<void(EventType type, int64_t sourcePid, int64_t userData)>;
    static int addEventObserver(EventObserver observer);
    static void removeEventObserver(int id);

    /// Test hooks: forget everything, the tap included (the next start() opens a new one); mark
    /// the clock running without a tap.
    static void resetForTest(bool running);
    static size_t cachedNamesForTest();
};

/// The desktop's own count of key presses, kept by the hardware input clock's tap: presses of
/// non-modifier keys on every slave keyboard, posted and physical, attached or floated, under any
/// grab. 32 bits wide; it wraps. The host lock's local key watch compares it with what this app
/// posted and what the input gate saw.
class KeyCounter {
public:
    /// None while the tap does not run.
    static std::optional<uint32_t> keyDowns();
    /// The tap's thread: one more press.
    static void count();
};

class KovraActivityClock {
public:
    using EventType = platform::InputEventType;
    static constexpr double keepaliveEcho = 0.75;
    static constexpr double copyIntentWindow = 3;
    static const std::vector<EventType>& intentTypes();

    static void noteInput(double at);
    static void noteIntent(double at);
    static void noteKeepalive(double at);
    /// The injector calls it for every event it posts (also when the event could not be made).
    static void noteInput(std::optional<EventType> event, double at);
    static void countHIDKeyDown(std::optional<EventType> event);

    static double lastInput();
    static double lastKeepalive();
    static double lastIntent();
    static uint64_t postedHIDKeyDowns();

    static std::vector<double> localIntentIdles();
    static bool isPersonCopy(
        double sinceIntent, const std::vector<double>& localIdles, double sinceKeepalive, double window);
    static bool personCopyNow();
    static bool personActive(
        const std::vector<double>& idles, double sinceRemoteInput, double sinceKeepalive, double within);
    /// The presence line of log lines: each input kind's idle time ("never" for one not seen),
    /// the remote input's age, and whether the times are hardware input only.
    static std::string presenceDetail(
        const std::vector<double>& idles, double sinceRemoteInput, bool hardware);

    static void resetForTest();
};

} // namespace kovra
