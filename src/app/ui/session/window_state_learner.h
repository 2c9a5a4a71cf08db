// One per session window, for its life: binds to the window, places it on the primary screen,
// opens it the way the person left it (windowed, full screen or minimised), keeps its record
// current, takes it into full screen with checked retries and minimises it quietly. Delayed steps
// hold the keeper weakly and act only while their generation is current.
#pragma once

#include "app/ui/session/window_state_memory.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/display_identity.h"
#include "platform/window_system.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace kovra::ui {

/// The screens Qt knows, the primary first. A screen whose output has an EDID among `identities`
/// (by output name) gets its display UUID and is real unless virtual; one without stays real but
/// unnamed, so nothing is stored per display for it.
std::vector<DisplayArea> qtDisplayAreas(
    const std::map<std::string, platform::DisplayIdentity>& identities = {});

class WindowStateLearner : public QObject {
    Q_OBJECT
public:
    struct Services {
        platform::WindowSystem& windows;
        platform::Defaults defaults;
        viewer::control::ControlTimers& timers;
        const viewer::Clock& clock;
        /// The screens in the platform's order, the primary first.
        std::function<std::vector<DisplayArea>()> screens;
        std::function<void(const std::string&)> log;
    };
    struct Options {
        std::string stateKey;
        std::string title;
        /// The app opened this session itself (not the person).
        bool automatic = false;
        /// This device is marked to open in full screen / every session opens in full screen.
        bool alwaysFullScreen = false;
        bool alwaysForAll = false;
    };

    /// How a session is bound to its window: a window of its own, the first tab of a tab host
    /// (placed like a window), or a tab joining an open host (the host keeps its place).
    enum class Binding { ownWindow, firstTab, joinedTab };

    WindowStateLearner(Options options, Services services, QObject* parent = nullptr);
    ~WindowStateLearner() override;

    /// Binds to `window` (once), places it and applies the opening decision (a joined tab does
    /// neither). Call once the window is shown (it needs its native id).
    void attach(QWidget* window, Binding binding = Binding::ownWindow);
    /// A tab's keeper takes the host's state notices again (its tab became the current one).
    void watchWindow();
    /// The session's tab closed while its host stays: the record is saved and pending steps stop.
    void sessionClosing();
    /// The person asked to toggle full screen (menu, bar button): recorded so that the exit that
    /// follows counts as his choice.
    void toggleFullScreenByHim(FullScreenAsk::Asker asker);
    /// Takes the window into full screen: toggles at 0.25 s and again at 1.5 s when nothing
    /// happened, a verdict at 3 s and up to six tries in all.
    void enterFullScreen(const std::string& why, const std::string& again = {});
    /// Minimises as the app's own act; one more try when the first did not take.
    void minimizeQuietly(int tryNumber = 1);
    /// Leaves full screen when in it, else brings the window forward from the dock.
    void bringBack();
    /// The screens changed: one check 1.5 s after the last of a burst, which moves the window home
    /// (the primary display) when it sits on a screen the app made or the primary has just come back.
    void screensChanged();
    bool movingHome() const { return movingHome_; }

    /// The window's state as the window manager last told it.
    platform::WindowState state() const { return currentState(); }
    const OpeningDecision& lastDecision() const { return decision_; }
    bool owed() const { return owedWhy_.has_value(); }
    int owedTries() const { return owedTries_; }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    /// Once its frame is known (first exposed, windowed): the whole frame inside the work area.
    void fitFrameInWorkArea();
    void onState(const platform::WindowState& state);
    platform::WindowState currentState() const;
    std::optional<std::string> displayOfWindow() const;
    void saveSoon();
    void save();
    void record(const std::function<void(SessionDisplayState&)>& edit);
    void log(const std::string& line) const;
    std::string title() const;
    void toggleStep(uint64_t gen, const char* context);
    void verdict(uint64_t gen, const std::string& why);
    platform::WindowSystem::WindowId windowId() const;
    void goHomeIfAway();
    void startMoveHome(const std::string& home, const std::string& why, bool hisOpen);
    void moveWindow(uint64_t gen, const std::string& home, bool hisOpen);
    void placeHome(uint64_t gen, const std::string& home, bool hisOpen, bool wasFull);
    void endMove(const std::string& why);

    Options options_;
    Services services_;
    QPointer<QWidget> window_;
    Binding binding_ = Binding::ownWindow;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    OpeningDecision decision_;
    platform::WindowState last_;
    bool closed_ = false;
    bool frameFitted_ = false;
    bool fullScreenInFlight_ = false;
    double enterStartedAt_ = -1e9;
    std::optional<FullScreenAsk> ask_;
    std::optional<std::string> owedWhy_;
    int owedTries_ = 0;
    double lastEnterAt_ = -1e9;
    uint64_t enterGen_ = 0;
    uint64_t minimizeGen_ = 0;
    bool kovraMinimizing_ = false;
    bool applyWhenBack_ = false;
    std::optional<viewer::control::ControlTimers::Id> saveTimer_;
    std::optional<viewer::control::ControlTimers::Id> settle_;
    std::set<std::string> attachedBefore_;
    bool movingHome_ = false;
    uint64_t moveGen_ = 0;
    /// A move waiting for the window to leave full screen: its generation, home and whose open.
    struct ExitForMove {
        uint64_t gen;
        std::string home;
        bool hisOpen;
    };
    std::optional<ExitForMove> exitForMove_;
    std::vector<QMetaObject::Connection> screenWatch_;
};

} // namespace kovra::ui
