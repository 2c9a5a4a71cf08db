// The tray icon's behaviour: a left click opens the host panel under the icon (a popup window
// with our own caret, on the screen clicked), a second click or a click outside closes it, and a
// right click shows the fallback menu, built per click.
#pragma once

#include "app/shell/status_item.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QMenu;

namespace kovra {

class AppPresence;

/// Main thread only.
class MenuBarPanel : public QObject {
    Q_OBJECT
public:
    /// A click this soon after the panel closed does not reopen it (seconds).
    static constexpr double kReopenGuard = 0.3;
    /// Height of the caret above the panel (pixels).
    static constexpr int kCaret = 10;

    using MakeContent = std::function<QWidget*()>;

    explicit MenuBarPanel(AppPresence& presence, QObject* parent = nullptr);
    ~MenuBarPanel() override;

    /// Takes the presence's tray icon: its clicks come here and `makeContent` builds the panel's
    /// content each time it opens. A second call does nothing. False without a tray icon.
    bool install(MakeContent makeContent);
    bool installed() const { return installed_; }

    /// Opens the panel when closed (unless within the reopen guard), closes it when open. `click`
    /// is where the pointer was (global, y down); the icon's frame is used when it is known.
    void togglePanel(QPoint click);
    void togglePanel();

    /// The open panel's window; null when closed.
    QWidget* popover() const { return popover_; }
    /// Seconds of the monotonic clock when the panel last finished closing (0: never).
    double closedAt() const { return closedAt_; }
    void setClosedAt(double uptime) { closedAt_ = uptime; }
    /// The monotonic clock in seconds (the guard's).
    static double uptime();

    /// The right-click menu's rows, built afresh (the caller owns it).
    QMenu* buildMenu(QWidget* parent = nullptr);

    /// Engages the host lock (unset: the row is shown disabled).
    std::function<void()> lock;
    /// Quits the app (unset: the application quits).
    std::function<void()> quit;

signals:
    void panelOpened(QWidget* panel);
    void panelClosed();

private:
    void onClick(StatusItem::Button button, QPoint at);
    void open(QPoint click);

    AppPresence& presence_;
    MakeContent makeContent_;
    bool installed_ = false;
    QPointer<QWidget> popover_;
    double closedAt_ = 0;
};

} // namespace kovra
