// The content of one session window: the seat's picture (a widget given to it), the lock heads-up
// text, and the session's behaviour around them: the one inject path for control texts, the
// window's pixel size reported to the host, the Session menu's notices for the screen in front,
// the switch to the desktop's VNC viewer, and the quality steering.
#pragma once

#include "app/ui/session/quality_steering.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/support/notification_center.h"
#include "app/viewer/support/viewer_clock.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace kovra::ui {

/// How control texts and commands reach the seat. Shared: delayed sends hold it weakly and skip
/// once the screen (its only owner) is gone.
struct SessionBridge {
    /// The native seat: takes a control text, true when it did.
    std::function<bool(const std::string& json)> nativeSend;
    std::function<void()> nativeReconnect;
    /// The web seat: runs a script in the session page (absent without a page).
    std::function<void(const std::string& script)> runPageScript;
    std::function<void()> reloadPage;
    std::function<void(bool quiet, bool force)> sendClipboard;
    /// Uptime of the last picture frame, none when none came.
    std::function<std::optional<double>()> lastFrameAt;
};

/// The session the screen shows.
struct SessionScreenArgs {
    std::string url;
    std::string name;
    std::optional<std::string> appleHost;
    bool isPC = false;
    std::optional<std::string> deviceId;
    bool startViewOnly = false;
    /// Ends the session's window.
    std::function<void()> onDisconnect;
};

class SessionScreen : public QWidget {
    Q_OBJECT
public:
    struct Services {
        viewer::NotificationCenter& center;
        viewer::control::ControlTimers& timers;
        const viewer::Clock& clock;
        QualitySteering::Stores stores;
        QualitySteering::Ports steering; // its inject and view-size ports are the screen's own
        /// Starts "xdg-open vnc://…" (never a shell).
        std::function<bool(const std::string& address)> openScreenSharing;
        std::function<void(const std::string&)> log;
        /// Whether this screen's window is the one in front; default: its window is active.
        std::function<bool(const QWidget*)> isFront;
    };

    SessionScreen(SessionScreenArgs args, QWidget* picture, Services services, QWidget* parent = nullptr);
    ~SessionScreen() override;

    std::shared_ptr<SessionBridge> bridge() const { return bridge_; }
    QualitySteering& steering() { return *steering_; }
    const SessionScreenArgs& args() const { return args_; }
    bool controlOn() const { return controlOn_; }
    void setControlOn(bool on) { controlOn_ = on; }
    std::optional<std::string> lockHUD() const { return lockHUD_; }

    /// The one path for control texts: the native seat when it takes it, else the page, else lost.
    void injectControl(const std::string& json);
    /// Reports the content's pixel size ({"t":"viewSize",…}) now or after 0.5 s of quiet.
    void reportViewSize(bool immediate);
    /// Shows the heads-up text for 3.4 s (a second flash restarts the time).
    void flashLockHUD(const std::string& text);
    /// Switches to the desktop's VNC viewer when the host's address is valid, then ends the window.
    void switchToScreenSharing();
    void reconnect();
    /// The screen goes away: sends still due go out now, then none later. Run by the destructor.
    void teardown();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool inFront() const;
    void log(const std::string& line) const;
    void observe();
    void scheduleSend(double seconds, std::function<void()> send);

    SessionScreenArgs args_;
    Services services_;
    std::shared_ptr<SessionBridge> bridge_ = std::make_shared<SessionBridge>();
    std::unique_ptr<QualitySteering> steering_;
    QWidget* picture_;
    QLabel* hud_;
    bool shown_ = false;
    bool tornDown_ = false;
    bool controlOn_ = true;
    std::optional<std::string> lockHUD_;
    std::optional<viewer::control::ControlTimers::Id> viewSizeWork_;
    std::optional<viewer::control::ControlTimers::Id> hudHider_;
    std::map<viewer::control::ControlTimers::Id, std::function<void()>> dueSends_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<viewer::NotificationCenter::Observation> observations_;
};

/// "Give My Keyboard Back (<chord>)" with the chord as installed.
std::string handKeyboardBackTitle(const std::string& releaseChord);

} // namespace kovra::ui
