// The one-time notice that the computer is reachable from the person's phone: armed at a launch
// with auto-start on, shown under the tray icon the first time the host actually publishes (within
// 30 s), with "Turn it off" that switches auto-start off and stops hosting at once. It returns only
// after auto-start has been off and is on again. Main thread only.
#pragma once

#include "platform/defaults.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

class HostController;

namespace ReachabilityNotice {

inline constexpr const char* kShownKey = "autostartNoticeShown";
inline constexpr const char* kSpokeAboutKey = "autostartNoticeSpokeAbout";
inline constexpr const char* kAutoStartKey = "autostart2";
inline constexpr const char* kShownLine = "reachability notice: shown once (auto-start disclosure)";
inline constexpr const char* kTurnedOffLine = "reachability notice: auto-start turned OFF from the notice";
inline constexpr std::chrono::seconds kGiveUpAfter { 30 };

/// What the notice reads and calls; `live()` is the app's host controller, tray notice and log.
struct Ports {
    platform::Defaults settings = platform::Defaults::standard();
    std::function<bool()> publishing;
    /// Calls `changed` (with `context` as the receiver) whenever the host's state changes.
    std::function<void(QObject* context, std::function<void()> changed)> watchPublishing;
    std::function<void()> stop;
    /// Puts the notice up with its action; the answer (false: no screen) is ignored.
    std::function<bool(const std::function<void()>& turnOff)> show;
    std::function<void(const std::string&)> log;
    std::function<std::chrono::steady_clock::time_point()> now;
    static Ports live(HostController& ctl);
};

/// Whether a launch with auto-start on arms (never shown, or auto-start was off since).
bool shouldArm(const platform::Defaults& settings);
/// Called once at launch after the host was asked to start.
void armIfNeeded(HostController& ctl, bool autoStart);
void armIfNeeded(Ports ports, bool autoStart);
/// An armed notice is waiting for the first publication.
bool armed();
/// Drops an armed notice (tests).
void disarm();

} // namespace ReachabilityNotice

} // namespace kovra
