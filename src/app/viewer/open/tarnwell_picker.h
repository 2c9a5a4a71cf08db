// The window picker of one native session, shown in the session's window navigator: the host's
// windows, searchable, with the hidden (placeholder and helper) ones in a group of their own while
// searching; a row opens as a torn-off window, and its context menu makes a launcher for it. The
// lists are derived anew from the session's roster on every refresh.
#pragma once

#include "app/viewer/control/tarn_records.h"
#include "app/viewer/support/published.h"

#include <QIcon>
#include <QLabel>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace kovra::viewer {
class NativeSession;
}

namespace kovra::viewer::teleport {

/// Names to ask the host icons for, in batches the host answers whole (none already asked).
std::vector<std::vector<std::string>> iconBatches(
    const std::vector<TarnWindow>& windows, std::set<std::string>& asked);
/// The picker's text when the host has window teleport switched off: that, and where it is turned on.
QString switchedOffText(const std::string& host);
/// The letter of an app's tile: the first character of the bundle id's last dotted piece, "?" without.
QString tileLetter(const std::string& bundleID);

/// An app's icon in a square: the host's icon of the app (by name), else the desktop's icon of a
/// local app of the same id, else a tile with its letter; drawn again once the host's icon arrives.
/// With an empty name only the local icon or the tile can appear.
class AppIconView : public QLabel {
public:
    AppIconView(std::string bundleID, std::string appName, int side, QWidget* parent = nullptr);
    /// The icon such a view shows now.
    static QIcon icon(const std::string& appName, const std::string& bundleID);

private:
    void redraw();
    std::string bundleID_;
    std::string appName_;
    int side_;
    bool hostIcon_ = false;
    viewer::Published<std::uint64_t>::Subscription watch_;
};

/// What the picker needs of its session.
struct PickerPort {
    std::function<std::vector<TarnWindow>()> roster;
    /// A control message for the host, sent reliably.
    std::function<void(const nlohmann::json&)> send;
    /// The host's name when it answered that window teleport is switched off there; none otherwise.
    std::function<std::optional<std::string>()> switchedOff;
    /// The session's roster and control road, held weakly.
    static PickerPort of(const std::weak_ptr<NativeSession>& session);
};

class TarnwellPicker : public QWidget {
    Q_OBJECT
public:
    /// `onClose` closes the navigator (absent: no close button).
    TarnwellPicker(PickerPort port, std::string sessionKey, std::optional<std::string> deviceId,
        std::function<void()> onClose, QWidget* parent = nullptr);

    /// Re-reads the roster and rebuilds the rows when what they show changed.
    void refresh();
    /// Sends the window-list request (also on show and by Refresh).
    void askList();
    QLineEdit* search() const { return search_; }
    /// The windows the main list offers now, in order.
    const std::vector<TarnWindow>& offered() const { return offered_; }
    /// The hidden windows listed as rows now (the group's header shown, rows expanded).
    const std::vector<TarnWindow>& hiddenShown() const { return hiddenShown_; }
    bool hiddenGroupShown() const;
    /// The empty-state line, empty when something is offered.
    QString emptyText() const;
    /// The row the Return key opens, while it is highlighted.
    std::optional<std::uint32_t> highlighted() const;
    /// Opens one window as a torn-off window (the rows, Return).
    void open(const TarnWindow& window);
    /// Makes a launcher for a window (the row's context menu).
    void makeLauncher(const TarnWindow& window);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildRows();
    QWidget* offeredRow(const TarnWindow& w, const std::string& badge, bool lit);
    QWidget* hiddenRow(const TarnWindow& w);

    PickerPort port_;
    std::string sessionKey_;
    std::optional<std::string> deviceId_;
    std::function<void()> onClose_;
    QLineEdit* search_ = nullptr;
    QToolButton* clear_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QTimer* poll_ = nullptr;
    std::set<std::string> iconsAsked_;
    std::size_t lastCount_ = static_cast<std::size_t>(-1);
    std::vector<TarnWindow> roster_;
    std::vector<TarnWindow> offered_;
    std::vector<TarnWindow> hidden_;
    std::vector<TarnWindow> hiddenShown_;
    bool showPlaceholders_ = false;
    bool groupShown_ = false;
    int selected_ = 0;
    std::string shownSignature_;
};

} // namespace kovra::viewer::teleport
