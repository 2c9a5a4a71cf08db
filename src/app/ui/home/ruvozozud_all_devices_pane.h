// The home window's devices pane: "Your Devices" with its refresh, the roster's error line with
// "Try again", the offer to reopen what an update closed, the band about this computer, then the
// dashboard's tile grid (or the install guide while the account has no devices, or a card saying
// nothing matches the search), the combine offer, the connect entry card (a code, pair link or
// room) and "Help someone". A tile's rename names the device for the whole account; its revive
// (restarting the app on that device) asks first and writes its progress under the grid. Main
// thread.
#pragma once

#include "app/ui/home/device_dialogs.h"
#include "app/ui/home/host_band.h"
#include "app/ui/home/ruvozozud_devices_pane.h"
#include "app/viewer/dashboard/dashboard_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMessageBox;
class QPushButton;

namespace kovra {
class AutoStart;
class CombinedTiles;
class HostController;
class TileLayoutStore;
} // namespace kovra

namespace kovra::ui {
class ConnectEntryCard;
class ConnectRetryButton;
class DeviceTileGrid;
class HelpSomeoneRow;
class RemoteRevive;
class UpdateReopenOfferCard;
struct OpeningWatch;
} // namespace kovra::ui

namespace kovra::ui::home {

struct RuvozozudAllDevicesParts {
    RuvozozudDevicesParts devices;
    HostController& host;
    CombinedTiles& combos;
    TileLayoutStore& tiles;
    AutoStart& autoStart;
    DashboardNeighbours neighbours {};
    std::string computerName {};
    HostInstallGuide::Parts guide {};
    /// "Who can reach it" and the other band links: the home window's This Mac section.
    std::function<void()> onOpenThisMac {};
};

class RuvozozudAllDevicesPane : public QWidget {
    Q_OBJECT
public:
    explicit RuvozozudAllDevicesPane(RuvozozudAllDevicesParts parts, QWidget* parent = nullptr);
    ~RuvozozudAllDevicesPane() override;

    void setSearch(const std::string& search);
    /// Redraws what follows the account (the install guide's words).
    void accountChanged();

    const AllDevicesPlan& plan() const { return plan_; }
    DeviceTileGrid* grid() const { return grid_; }
    ThisMacBand* band() const { return band_; }
    HostInstallGuide* installGuide() const { return guide_; }
    QWidget* nothingMatches() const { return nothing_; }
    QLabel* nothingTitle() const { return nothingTitle_; }
    QPushButton* combineButton() const { return combine_; }
    QPushButton* refreshButton() const { return refresh_; }
    QLabel* errorLine() const { return errorText_; }
    ConnectRetryButton* retryButton() const { return retry_; }
    ConnectEntryCard* entryCard() const { return entry_; }
    HelpSomeoneRow* helpRow() const { return help_; }
    RenameDialog* renameDialog() const { return renaming_; }
    void rename(const ViewerDevice& device);
    /// The question before a revive (open while asked) and the revive's progress line.
    void askRevive(const ViewerDevice& device);
    QMessageBox* reviveConfirmation() const { return confirm_; }
    QLabel* reviveLine() const { return reviveLine_; }
    RemoteRevive& revive() { return *revive_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    RuvozozudAllDevicesParts parts_;
    std::string search_ {};
    AllDevicesPlan plan_;
    QPushButton* refresh_;
    QWidget* errorRow_;
    QLabel* errorText_;
    ConnectRetryButton* retry_;
    UpdateReopenOfferCard* reopen_;
    ThisMacBand* band_;
    QWidget* nothing_;
    QLabel* nothingTitle_;
    HostInstallGuide* guide_;
    QWidget* combineRow_;
    QPushButton* combine_;
    DeviceTileGrid* grid_;
    ConnectEntryCard* entry_;
    HelpSomeoneRow* help_;
    QPointer<RenameDialog> renaming_;
    QLabel* reviveLine_;
    QMessageBox* confirm_ = nullptr;
    std::unique_ptr<RemoteRevive> revive_;
    std::unique_ptr<OpeningWatch> openingWatch_;
    viewer::Published<std::vector<ViewerDevice>>::Subscription rosterWatch_;
    viewer::Published<bool>::Subscription loadingWatch_;
    viewer::Published<std::optional<std::string>>::Subscription errorWatch_;
    viewer::Published<std::optional<viewer::ViewerModel::Retry>>::Subscription retryWatch_;
    viewer::Published<std::vector<viewer::ViewerModel::ReopenOffer>>::Subscription offerWatch_;
    viewer::Published<std::set<std::string>>::Subscription lanWatch_;
};

} // namespace kovra::ui::home
