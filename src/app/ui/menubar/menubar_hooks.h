// The tray label's hooks: the start-up steps once the icon is up, the update-ready card when the
// updater stages an update ("kmm.pendingUpdate"), four notices that ask for a window, and the
// developers' launch hooks (environment variables). The rules are pure functions; MenuBarHooks
// acts on them for the running app.
#pragma once

#include "app/shell/notification_center.h"
#include "app/viewer/model/session_request.h"
#include "platform/defaults.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

enum class LaunchStepKind { keepConnected, autoStart, reachabilityNotice, pullPreferences, keepSignInFresh };
/// The start-up steps in order: none when the hooks do not run (the self-tests); the preference
/// pull only with a stored account token.
std::vector<LaunchStepKind> launchSteps(bool runLaunchHooks, bool hasAccountToken);

/// What a new value of "kmm.pendingUpdate" does: open the card, or hold it with a log line.
struct UpdateCardStep {
    bool open = false;
    std::string log;
    bool operator==(const UpdateCardStep&) const = default;
};
UpdateCardStep updateCardStep(const std::string& value, bool silentWhenActive);

/// What one of the window notices asks for; none for another name or an object it ignores.
struct WindowNoticeStep {
    bool bringForward = false;
    bool openMain = false;
    bool askPermissionWizard = false;
    std::optional<viewer::SessionRequest> session; ///< opened without bringing the app forward
    bool operator==(const WindowNoticeStep&) const = default;
};
std::optional<WindowNoticeStep> windowNoticeStep(
    const std::string& name, const std::optional<std::string>& object, bool reconnectTookTheMove);

enum class DevHook {
    openMain,
    openUpdateCard,
    openUpdateToast,
    openSessionDemo,
    tabGuardHarness,
    sessionTabsDemo
};
struct DevHookStep {
    DevHook hook;
    int waitMs = 0;
    bool operator==(const DevHookStep&) const = default;
};
/// The hooks the environment asks for (each variable exactly "1"), in their fixed order.
std::vector<DevHookStep> devHookPlan(const std::function<std::optional<std::string>(const char*)>& env);

/// The demo session requests: 0 is A, 1 and 2 the two of the tabs demo.
viewer::SessionRequest demoRequest(int which);
/// The demo devices' names (A and B).
inline constexpr const char* kDemoNameA = "Studio Mac";
inline constexpr const char* kDemoNameB = "Attic Mac";

/// The main (home) window's title on Your Devices, the page it opens on, by which the tab-guard
/// harness tells it from the others.
inline constexpr const char* kMainWindowTitle = "Your Devices";

/// One visible window as the tab-guard harness describes it.
struct WindowTabFacts {
    QString title;
    QString tabId;
    int mode = 0;
    QString group; ///< the tab group's identity; empty without one
};
/// The harness's log line: the windows described, and whether the session window (titled A) and
/// the main window (`kMainWindowTitle`) are both there and not in one tab group.
QString tabGuardLine(int preference, const QList<WindowTabFacts>& windows);
/// The session-tabs demo's log line over `windows` session windows in `groups` tab groups.
QString sessionTabsLine(int windows, int groups);

/// Main thread only.
class MenuBarHooks : public QObject {
    Q_OBJECT
public:
    struct Parts {
        bool runLaunchHooks = true;
        platform::Defaults settings = platform::Defaults::standard();
        std::function<void()> bringForward;
        std::function<void()> openMain;
        /// Shows the main window without taking the focus (unset: openMain).
        std::function<void()> openMainQuietly;
        std::function<void(const viewer::SessionRequest&)> openSession;
        // The start-up steps that exist in this app (the others go through AppSeams).
        std::function<void()> keepConnected;
        std::function<void(bool autoStart)> autoStart;
        std::function<void()> keepSignInFresh;
        std::function<bool()> hasAccountToken;
        std::function<std::optional<std::string>(const char*)> environment;
        std::function<void(const std::string&)> log;
        /// The harnesses' view of the windows (visible ones, in stacking order; session windows).
        std::function<QList<WindowTabFacts>()> visibleWindows;
        std::function<QList<WindowTabFacts>()> sessionWindows;
        std::function<int()> tabbingPreference;
        viewer::NotificationCenter* notices = nullptr;
        /// How often the stored "kmm.pendingUpdate" is read (the settings file sends no notice).
        int watchMs = 500;
    };

    explicit MenuBarHooks(Parts parts, QObject* parent = nullptr);

    /// The launch task: the start-up steps, then the development hooks, each after its wait.
    void start();

private:
    void readPendingUpdate();
    void onNotice(const viewer::Notification& notice);
    void runChain(std::vector<std::pair<int, std::function<void()>>> steps);
    void act(DevHook hook, std::vector<std::pair<int, std::function<void()>>>& out);

    Parts parts_;
    std::string pendingUpdate_;
    QTimer watch_;
    // The settings file's last seen write time and size: it is parsed only when they change.
    std::filesystem::file_time_type settingsWritten_ {};
    std::uintmax_t settingsSize_ = 0;
    std::vector<viewer::NotificationCenter::Observation> observations_;
};

} // namespace kovra
