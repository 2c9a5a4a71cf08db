// The least "Your Devices" window: the dashboard's tile grid over the app's shared stores, its
// roster listed from the pairing service when shown and every minute after, and a tile's click
// opening a session window through the model's opener, a tile's rename giving the device a name
// on this Mac and its revive restarting the app on that device (after a confirmation), with the
// revive's progress written under the grid. Given the viewer model, its error line and "Try
// again" sit under the grid too, and the offer to reopen the sessions an update closed and the
// connect entry card (a code, pair link or room name) above it. Its menu bar carries the app menu
// (About, New Window). The full dashboard window takes its place.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/support/published.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMenuBar;
class QMessageBox;
class QPushButton;
class QTimer;

namespace kovra::ui {
class ConnectEntryCard;
class ConnectRetryButton;
class DeviceTileGrid;
class HelpSomeoneRow;
class RemoteRevive;
class UpdateReopenOfferCard;
struct OpeningWatch;
} // namespace kovra::ui

namespace kovra::viewer {

class DevicesWindow : public QWidget {
    Q_OBJECT
public:
    /// `model.opener` opens the sessions; `viewer` (optional) gives the error line. Both outlive
    /// the window.
    explicit DevicesWindow(DashboardModel& model, ViewerModel* viewer = nullptr, QWidget* parent = nullptr);
    ~DevicesWindow() override;

    ui::DeviceTileGrid* grid() const { return grid_; }
    /// The confirmation before a revive (open while asked), and the revive's progress line.
    void askRevive(const ViewerDevice& device);
    QMessageBox* reviveConfirmation() const { return confirm_; }
    QLabel* reviveLine() const { return reviveLine_; }
    /// The viewer model's error text and its "Try again" (hidden while there is none).
    QLabel* errorLine() const { return errorLine_; }
    ui::ConnectRetryButton* retryButton() const { return retry_; }
    /// The update's reopen offer (hidden while there is none) and the connect entry card.
    ui::UpdateReopenOfferCard* reopenCard() const { return reopenCard_; }
    ui::ConnectEntryCard* entryCard() const { return entry_; }
    /// The Macs the LAN browser sees on this network that are not listed (hidden while none).
    QLabel* nearbyLine() const { return nearby_; }
    /// "Help someone" (given the viewer model: its watch opens through the model).
    ui::HelpSomeoneRow* helpRow() const { return help_; }
    QMenuBar* menuBar() const { return menuBar_; }
    /// The app menu's "New Window" (unset: it does nothing).
    std::function<void()> onNewWindow;
    ui::RemoteRevive& revive() { return *revive_; }
    void askRename(const ViewerDevice& device);

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    DashboardModel& model_;
    ui::DeviceTileGrid* grid_;
    QTimer* relist_;
    QLabel* reviveLine_;
    QLabel* errorLine_;
    ui::ConnectRetryButton* retry_;
    ui::UpdateReopenOfferCard* reopenCard_ = nullptr;
    ui::ConnectEntryCard* entry_;
    ui::HelpSomeoneRow* help_ = nullptr;
    QMenuBar* menuBar_;
    Published<std::optional<std::string>>::Subscription errorWatch_;
    Published<std::optional<ViewerModel::Retry>>::Subscription retryWatch_;
    Published<std::vector<ViewerModel::ReopenOffer>>::Subscription offerWatch_;
    QLabel* nearby_;
    Published<std::vector<ViewerDevice>>::Subscription rosterWatch_;
    Published<std::vector<std::string>>::Subscription nearbyWatch_;
    void showNearby();
    std::unique_ptr<ui::OpeningWatch> openingWatch_;
    QMessageBox* confirm_ = nullptr;
    std::unique_ptr<ui::RemoteRevive> revive_;
};

} // namespace kovra::viewer
