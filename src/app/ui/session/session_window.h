// One session window per session request: the session screen under a menu bar carrying the
// Session menu and the View menu (picture fit, Enter/Exit Full Screen ⌃⌘F), at least 720 × 480, dark, placed
// and opened the way the person left it. In the "tabs" mode the same widget is a page of a tab host window
// (SessionTabHost) instead.
#pragma once

#include "app/ui/session/session_menu.h"
#include "app/ui/session/session_request.h"
#include "app/ui/session/session_screen.h"
#include "app/ui/session/window_state_learner.h"

#include <QKeySequence>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QMenuBar;

namespace kovra::viewer {
class MacFitPreference;
class PictureFit;
} // namespace kovra::viewer

namespace kovra::ui {

class SessionWindow : public QWidget {
    Q_OBJECT
public:
    struct Services {
        SessionScreen::Services screen;
        WindowStateLearner::Services windows;
        std::function<SessionMenuFacts()> menuFacts;
        SessionMenuActions menuActions;
        /// The URL the leg failover uses now for the device (default: the request's).
        std::function<std::string(const std::string& deviceId, const std::string& opened)> liveUrl;
        /// The leg failover's watch of the device starts and ends with the window.
        std::function<void(const std::string& deviceId)> sessionOpened;
        std::function<void(const std::string& deviceId)> sessionClosed;
        /// This device, or every device, opens in full screen.
        bool alwaysFullScreen = false;
        bool alwaysForAll = false;
        /// The View menu's fit settings; the process-wide ones when not given.
        viewer::PictureFit* fit = nullptr;
        viewer::MacFitPreference* macFit = nullptr;
    };

    /// The View menu's full-screen command: ⌃⌘F (Control+Super+F here), kept on this computer at
    /// every capture level.
    static QKeySequence fullScreenChord();

    static constexpr int kMinimumWidth = 720;
    static constexpr int kMinimumHeight = 480;

    SessionWindow(SessionRequest request, QWidget* picture, Services services, QWidget* parent = nullptr);
    ~SessionWindow() override;

    const SessionRequest& request() const { return request_; }
    SessionScreen& screen() { return *screen_; }
    WindowStateLearner& keeper() { return *keeper_; }
    QMenuBar* menuBar() const { return menuBar_; }
    /// View ▸ Enter/Exit Full Screen.
    QAction* fullScreenAction() const { return fullScreenAction_; }
    /// Before it is first shown: it will be a page of a tab host, the host's first tab (placed
    /// and opened like a window) or a tab that joined an open host (which keeps its place).
    void becomeTab(bool joined);
    bool isTab() const { return tab_ != WindowStateLearner::Binding::ownWindow; }
    /// A tab that joined an open host: the host keeps its place and size.
    bool isJoinedTab() const { return tab_ == WindowStateLearner::Binding::joinedTab; }
    /// Closed (it may still wait for its deletion).
    bool isClosed() const { return closedOnce_; }

signals:
    /// The window closed (its screen torn down); once.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addViewCommands(QMenu& view);
    /// In full screen the host's picture has every row: the menu bar hides, and shows again on leaving.
    void followFullScreen();

    SessionRequest request_;
    Services services_;
    QMenuBar* menuBar_;
    QAction* fullScreenAction_ = nullptr;
    bool fullScreenByChord_ = false; ///< the item's next trigger comes from its chord
    SessionScreen* screen_;
    std::unique_ptr<WindowStateLearner> keeper_;
    WindowStateLearner::Binding tab_ = WindowStateLearner::Binding::ownWindow;
    bool opened_ = false;
    bool closedOnce_ = false;
};

} // namespace kovra::ui
