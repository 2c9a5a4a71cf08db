// Calls from the tray and its panel into parts of the app that later work builds (the updater,
// the permission wizard, the reconnect wizard, the settings window, the host lock, the reachability
// notice). Each default is a recording sim: it notes the call and writes one diagnostics line; the
// owner of a part replaces its functions when it exists (the permission kit replaces its four at
// launch, the reconnect kit its two). The preference pull is the real one.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace kovra {

/// Main thread only.
struct AppSeams {
    static AppSeams& shared();
    AppSeams();

    // Updater.
    std::function<void()> openUpdateCard; ///< the update-ready card
    std::function<void(bool interactive)> checkForUpdates;
    /// Whether a downloaded update waits to be installed.
    std::function<bool()> updateHeld;
    /// Schedules the held update's install once nothing has gone live for a while, naming why;
    /// nothing without one.
    std::function<void(const std::string& reason)> armUpdateWhenIdle;
    std::function<void(const QString& app, const QString& version, const QString& notesURL)> showUpdatedToast;
    // Permission and reconnect wizards.
    std::function<void(double settleSeconds)> presentPermissionWizardIfNeeded;
    std::function<void(bool activate)> presentPermissionWizard;
    std::function<void()> requestScreenRecording;
    std::function<void()> requestAccessibility;
    std::function<bool()> reconnectTookTheMove;
    // Settings window and host lock.
    std::function<void()> openSettings;
    std::function<void(const std::string& by)> engageHostLock;
    // Reachability notice and synced preferences.
    std::function<void(bool autoStart)> armReachabilityNotice;
    std::function<void()> pullPreferences;

    /// What the sims were asked, oldest first ("update card: open" …).
    const std::vector<std::string>& recorded() const { return recorded_; }
    void clearRecorded() { recorded_.clear(); }
    /// Puts every function back to its recording sim.
    void reset();

private:
    void record(const std::string& call);
    std::vector<std::string> recorded_;
};

} // namespace kovra
