// The work kovra-desktop does once it has finished launching: a fixed list of named anchors,
// each filled with steps by the part of the application that owns the work.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra {

/// A step returns nothing to go on, or a process status to end the launch (a launch switch).
using LaunchStep = std::function<std::optional<int>()>;

/// Main thread only, except `currentStep`.
class LaunchSequence {
public:
    LaunchSequence();

    /// The anchors in the order they run.
    static const QStringList& anchors();

    /// Adds a step at an anchor; steps at one anchor run in the order they were added.
    /// Throws std::invalid_argument for an unknown anchor.
    void fill(const QString& anchor, const QString& stepName, LaunchStep step);

    /// Runs every step in order. Stops at the first step that returns a status and returns it
    /// (LaunchExit::keepRunning included); std::nullopt when all ran.
    std::optional<int> run();

    /// "anchor/step" names in the order they would run.
    QStringList plan() const;
    /// The step running now ("" before the launch, "running" after it); any thread.
    QString currentStep() const;

private:
    struct Entry {
        QString anchor;
        QString name;
        LaunchStep step;
    };
    void setCurrent(const QString& step);

    std::vector<Entry> entries_;
    mutable std::mutex currentMutex_;
    QString current_;
};

/// Anchor names, in launch order.
namespace LaunchAnchor {
inline constexpr const char* notificationCenterResume = "notification-center-resume";
inline constexpr const char* launchSwitches = "launch-switches";
inline constexpr const char* permissionKit = "permission-kit";
inline constexpr const char* launchLine = "launch-line";
inline constexpr const char* quitIntentClear = "quit-intent-clear";
inline constexpr const char* stallWatch = "stall-watch";
inline constexpr const char* menuBarPanel = "menu-bar-panel";
inline constexpr const char* fleetUpdateNudge = "fleet-update-nudge";
inline constexpr const char* plugInScreen = "plug-in-screen";
inline constexpr const char* idleSessionCloser = "idle-session-closer";
inline constexpr const char* roadDisplaysHeal = "road-displays-heal";
inline constexpr const char* feedbackKeys = "feedback-keys";
inline constexpr const char* updater = "updater";
inline constexpr const char* hostLock = "host-lock";
inline constexpr const char* rosterWatch = "roster-watch";
inline constexpr const char* presence = "presence";
inline constexpr const char* leaseColdOpen = "lease-cold-open";
inline constexpr const char* hostAutoStart = "host-autostart";
inline constexpr const char* presentViewer = "present-viewer";
inline constexpr const char* openLinks = "open-links";
inline constexpr const char* developerHooks = "developer-hooks";
} // namespace LaunchAnchor

} // namespace kovra
