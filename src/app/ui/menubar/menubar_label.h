// The tray label: a computer-and-phone symbol with a status dot, or a count badge when two or more
// devices watch, painted into the tray icon's picture and redrawn from the host's published state.
#pragma once

#include "app/host/host_controller.h"
#include "app/shell/status_item.h"
#include "app/viewer/connect/pair_requests_poll.h"

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class ThemeStore;

/// What the label shows for one host state.
struct MenuBarLook {
    QColor glyph; ///< the symbol's tint
    QColor dot; ///< the dot's fill, and the badge's circle
    bool badge = false; ///< a count badge instead of the dot
    QString badgeText; ///< "1"…"9" ("9" for nine or more)
    /// The badge's spoken text ("14 devices viewing"); empty for the dot.
    QString accessibleText;
    bool operator==(const MenuBarLook&) const = default;
};

/// The label's rules: `primary` is the desktop's text colour, `accent` the colour scheme's,
/// `ok` the healthy colour. Off: primary symbol, clear dot; publishing with nobody: an `ok` dot;
/// viewed: accent symbol and dot. Two or more viewers (in any phase) show the badge instead;
/// pairing requests waiting for an answer show theirs, "?" on a `warn` circle, before all else.
MenuBarLook menuBarLook(HostController::Phase phase, int viewers, const QColor& primary, const QColor& accent,
    const QColor& ok, int waitingRequests = 0, const QColor& warn = {});

/// Paints `look` into a square picture `side` pixels wide (a 24-unit canvas scaled to it).
QPixmap paintMenuBarLabel(const MenuBarLook& look, int side);

/// The size of the first of `pictures` that shows nothing (blank, or under 4 pixels either way);
/// none when every one is drawn.
std::optional<QSize> firstUndrawn(const std::vector<QPixmap>& pictures);

/// The text under the icon: "Kovra Desktop", and the badge's text when it shows.
QString menuBarToolTip(const MenuBarLook& look);

/// Keeps the tray icon's picture in step with the host controller and the colour scheme.
/// Main thread only.
class MenuBarLabel : public QObject {
    Q_OBJECT
public:
    /// The sizes painted (tray icons are 16 to 64 pixels).
    static constexpr int kSides[] = { 16, 20, 22, 24, 32, 48, 64 };

    MenuBarLabel(HostController& host, ThemeStore& theme, StatusItem& item, QObject* parent = nullptr);

    MenuBarLook look() const;
    /// The picture was drawn (not blank, at least 4 pixels each way).
    bool hosted() const { return hosted_; }
    /// Repaints the icon now.
    void refresh();
    /// New pairing requests came in (the names the requesters gave): the installer puts up the
    /// notice that says so.
    std::function<void(const std::vector<std::string>& names)> showRequests;

private:
    HostController& host_;
    ThemeStore& theme_;
    QPointer<StatusItem> item_; ///< gone at quit, before the label
    bool hosted_ = false;
    bool fallbackLogged_ = false;
    viewer::Published<std::vector<ViewerAPI::IncomingPair>>::Subscription requestsWatch_;
    std::set<std::string> told_; ///< requests the notice named already
};

} // namespace kovra
