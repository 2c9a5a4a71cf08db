// The "tabs" mode's window: session windows gathered as tabs of one host window, a tab strip (hidden
// in full screen) over a stack of session pages, each page carrying its own Session menu bar and
// screen. Closing a tab ends that session only; closing the host ends all of its sessions.
#pragma once

#include <QWidget>

#include <cstddef>
#include <string>
#include <vector>

class QStackedWidget;
class QTabBar;

namespace kovra::ui {

class SessionWindow;

/// What a new session window finds among the open tab hosts, in their opening order.
struct TabHostFacts {
    bool visible = false;
    bool fullScreen = false;
};

/// Where a new session window goes: a window of its own, the first tab of a new host, or a tab of
/// the host at `host`.
struct TabChoice {
    enum class Kind { ownWindow, newHost, joinHost };
    Kind kind = Kind::ownWindow;
    size_t host = 0;
    bool operator==(const TabChoice&) const = default;
};

/// Tabs only in the "tabs" mode and when the session is not to open in full screen; then it joins
/// the first host that is visible and not in full screen, else it starts a host of its own.
TabChoice chooseTabbing(
    const std::string& mode, bool fullScreenWanted, const std::vector<TabHostFacts>& hosts);

class SessionTabHost : public QWidget {
    Q_OBJECT
public:
    explicit SessionTabHost(QWidget* parent = nullptr);
    ~SessionTabHost() override;

    /// Adds the session as the last tab and makes it the current one.
    void addSession(SessionWindow* page);
    void setCurrent(SessionWindow* page);
    /// The current tab's session (none once the last tab closed).
    SessionWindow* current() const;
    /// The open sessions in tab order.
    std::vector<SessionWindow*> sessions() const;
    int count() const;
    QTabBar* tabBar() const { return tabs_; }
    /// Moves to the next (or previous) tab, wrapping around.
    void stepTab(int by);
    /// Takes the page out of the host, its session still open: a window of its own again, over
    /// the host's frame, in front and active. A host left empty closes.
    void takeOut(SessionWindow* page);

signals:
    void currentSessionChanged(SessionWindow* page);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void removeSession(SessionWindow* page);
    void follow(int index);
    int indexOf(const SessionWindow* page) const;

    QTabBar* tabs_;
    QStackedWidget* stack_;
    std::vector<SessionWindow*> pages_; // in tab order
    bool closing_ = false;
};

} // namespace kovra::ui
