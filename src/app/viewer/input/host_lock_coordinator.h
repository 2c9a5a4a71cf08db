// One per session window: locks this computer's keyboard to the session while the host is viewed
// full screen, in front and live (when the person asked for it for that host), and gives it back
// when any of that stops. The key tap and the banner hold are reached through small ports. A
// session shown as a tab page is full screen when the window holding it is.
#pragma once

#include "app/viewer/input/capture_level.h"
#include "app/viewer/input/host_lock.h"
#include "platform/defaults.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace kovra::viewer {

/// What the coordinator needs of the system key tap.
class KeyLockPort {
public:
    virtual ~KeyLockPort() = default;
    virtual CaptureLevel level() const = 0;
    /// Enters `locked`; false when the tap cannot (no keyboard grab possible, no session).
    virtual bool lock() = 0;
    virtual void releaseLock() = 0;
    /// Why the last lock ended, set before the level that ends it is published; starts with "you "
    /// when the person ended it (the escape or lock chord, another level chosen).
    virtual std::optional<std::string> lockDropReason() const = 0;
};

/// Holds this computer's notification banners during a lock. There is no process to pause here
/// (the notification service is often the desktop shell itself), so the default does nothing.
class BannerHush {
public:
    virtual ~BannerHush() = default;
    virtual void hold(const std::string& /*reason*/) { }
    virtual void release(const std::string& /*reason*/) { }
};

class HostLockCoordinator : public QObject {
    Q_OBJECT
public:
    struct Parts {
        KeyLockPort* keyTap = nullptr;
        BannerHush* hush = nullptr;
        platform::Defaults defaults;
        /// Seconds since the session's last picture frame (none before the first).
        std::function<std::optional<double>()> frameAge;
        /// The window is the key window and this app is active (default: asks Qt).
        std::function<bool()> focused;
        std::function<void(const std::string&)> log;
        int pollMs = 1000;
    };
    HostLockCoordinator(
        QWidget* window, std::optional<std::string> deviceId, std::string hostName, Parts parts);
    ~HostLockCoordinator() override;

    FullScreenLockRule::Inputs inputs() const;
    bool pictureLive() const;
    void evaluate();
    /// The key tap's published level changed.
    void levelChanged(CaptureLevel level);
    /// The session window is going away: evaluate once more, then tear down.
    void sessionClosed();
    void teardown();
    const FullScreenLockRule::State& state() const { return state_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void say(const std::string& line) const;
    /// Watches the window the session is shown in (itself, or the tab host holding its page).
    void followTopLevel();

    std::optional<std::string> deviceId_;
    std::string hostName_;
    QPointer<QWidget> window_;
    QPointer<QWidget> topLevel_;
    Parts parts_;
    FullScreenLockRule::State state_;
    bool sessionOpen_ = true;
    bool applying_ = false;
    bool tornDown_ = false;
    QTimer poll_;
    QMetaObject::Connection appState_;
    // "wanted Locked but …" is said once per run of failures, then at most once a minute.
    bool failing_ = false;
    double lastFailureLineAt_ = -1e18;
};

} // namespace kovra::viewer
