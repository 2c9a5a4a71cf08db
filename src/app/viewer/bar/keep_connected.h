// Devices kept connected: their session windows come back by themselves after the app starts and
// after any close that was not by hand, while someone is at this machine. The per-device decision
// is a pure rule; KeepConnected holds the kept and held-closed sets and runs the 5-second check.
// Main thread only.
#pragma once

#include "app/viewer/connect/viewer_device.h"
#include "platform/defaults.h"

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace kovra {

class LaunchAtLogin;

namespace KeepConnectedRules {
struct Facts {
    bool open = false;
    bool connecting = false;
    bool listed = false;
    bool heldClosed = false;
    std::optional<double> idleSeconds; ///< this machine's; none when unreadable
    std::optional<double> attemptAge; ///< seconds since the last reopen attempt
};
struct Decision {
    bool opening = false;
    std::string reason;
    bool operator==(const Decision&) const = default;
};
/// The first matching row: open, connecting, not listed, held closed, unreadable input, nobody
/// here for 300 s, tried under 45 s ago, else opening.
Decision decide(const Facts& facts);
} // namespace KeepConnectedRules

class KeepConnected : public QObject {
    Q_OBJECT
public:
    /// A viewer model able to open sessions.
    struct Model {
        std::function<std::vector<ViewerDevice>()> devices;
        std::function<std::set<std::string>()> multiConnecting;
        std::function<void(const std::vector<ViewerDevice>&)> connectTogether;
    };
    struct Dependencies {
        platform::Defaults defaults = platform::Defaults::standard();
        std::function<double()> now; ///< steady seconds
        std::function<void(const std::string&)> log;
        /// Seconds since the last input at this machine (none: unreadable).
        std::function<std::optional<double>()> idleSeconds;
        /// Device keys of the open sessions.
        std::function<std::set<std::string>()> openKeys;
        /// The first usable model, if any.
        std::function<std::optional<Model>()> model;
        /// Marks device keys as opened by the app itself.
        std::function<void(const std::vector<std::string>&)> markAutomatic;
        /// The app relaunched itself (update or background relaunch).
        std::function<bool()> relaunchedByApp;
        std::function<bool()> launchAtLoginEnabled;
        /// Turns launch at login on; false when it could not be.
        std::function<bool()> enableLaunchAtLogin;
        /// Opens the app's own model for the kept devices (once).
        std::function<void()> launchModel;
        bool timer = true;
    };

    /// The program's: this machine's input, the session closer's windows, the app's launch at
    /// login (`launchAtLogin`, none: the shared one, reached on first use).
    static Dependencies standardDependencies(LaunchAtLogin* launchAtLogin = nullptr);
    static KeepConnected& shared();
    explicit KeepConnected(Dependencies deps, QObject* parent = nullptr);

    /// The viewer model the checks open sessions through (the app's own, once it exists).
    void attachModel(std::function<std::optional<Model>()> model) { deps_.model = std::move(model); }
    /// What launch() runs once for the kept devices: the app's own model made and its device list
    /// fetched, without showing a window.
    void attachLaunch(std::function<void()> launchModel) { deps_.launchModel = std::move(launchModel); }

    const std::set<std::string>& deviceIds() const { return deviceIds_; }
    const std::set<std::string>& closedByHand() const { return closedByHand_; }
    bool keeps(const std::string& deviceId) const { return deviceIds_.count(deviceId) > 0; }
    void toggle(const std::string& deviceId, const std::string& name);
    /// `reason` none: closed by hand.
    void windowClosed(const std::string& deviceKey, const std::optional<std::string>& reason);
    void personOpened(const std::vector<std::string>& deviceKeys);
    void launch();
    void startIfNeeded();
    void check();
    /// The app is quitting: no close counts as by hand any more.
    void quitting() { quitting_ = true; }
    bool timerRunning() const { return timerWanted_; }

signals:
    void changed();

private:
    void restoreHandClosesOnce();
    void setClosedByHand(std::set<std::string> keys);
    void stopTimer();

    Dependencies deps_;
    std::set<std::string> deviceIds_;
    std::map<std::string, double> lastAttempt_;
    std::set<std::string> closedByHand_;
    bool handClosesRestored_ = false;
    std::map<std::string, std::string> lastReason_;
    bool quitting_ = false;
    bool launched_ = false;
    bool timerWanted_ = false;
    QTimer* timer_ = nullptr;
};

} // namespace kovra
