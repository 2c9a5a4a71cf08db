// The home window's Nearby and Recents panes: Macs on this network that are not paired (rows that
// point to pairing), or the devices of recent sessions as device cards in a grid of 240 to 340
// points wide columns, narrowed by the window's search. "Control" records the recent session first,
// then asks the viewer model; "Rename…" opens the rename dialog; "Remove" asks first. Main thread.
#pragma once

#include "app/ui/home/device_dialogs.h"
#include "app/ui/home/home_rules.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/support/published.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <set>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra {
class LANBrowser;
class RecentSessions;
class ThemeStore;
namespace rail {
class RailTunnel;
}
} // namespace kovra

namespace kovra::ui {
class UpdateReopenOfferCard;
}

namespace kovra::ui::home {

class RuvozozudDeviceCard;

/// What the device panes act on; the app's shared stores in the running program.
struct RuvozozudDevicesParts {
    viewer::ViewerModel& model;
    ThemeStore& theme;
    LANBrowser& lan;
    DeviceAliases& aliases;
    RecentSessions& recents;
    rail::RailTunnel* rail = nullptr;
    /// Unix seconds now (the OFFLINE badge).
    std::function<double()> now {};
    /// Asks before a removal; true to go on (default: a question box).
    std::function<bool(const QString& question)> confirm {};
    /// Saves a rename (default: the account label through the pairing service).
    std::function<void(const std::string& text, const ViewerDevice& device)> saveRename {};
};

/// The standard rename: the account-wide label, else this computer's nickname; then a quiet re-list.
void saveDeviceRename(viewer::ViewerModel& model, const std::string& text, const ViewerDevice& device);

class RuvozozudDevicesPane : public QWidget {
    Q_OBJECT
public:
    RuvozozudDevicesPane(RuvozozudDeviceKind kind, RuvozozudDevicesParts parts, QWidget* parent = nullptr);
    ~RuvozozudDevicesPane() override;

    void setSearch(const std::string& search);
    RuvozozudDeviceKind kind() const { return kind_; }

    /// The device cards shown now (after the next rebuild ran).
    std::vector<RuvozozudDeviceCard*> cards() const;
    /// The nearby rows' names shown now.
    std::vector<std::string> nearbyShown() const { return nearbyShown_; }
    bool emptyStateShown() const;
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* clearButton() const { return clear_; }
    RenameDialog* renameDialog() const { return renaming_; }
    /// A card's actions, as its buttons and menu call them.
    void control(const ViewerDevice& device);
    void rename(const ViewerDevice& device);
    void remove(const ViewerDevice& device);
    /// Runs a rebuild that is due now (tests; the window does it on its next turn).
    void rebuildNow();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleRebuild();
    void rebuild();
    int columnsFor(int width) const;

    RuvozozudDeviceKind kind_;
    RuvozozudDevicesParts parts_;
    std::string search_ {};
    QLabel* title_;
    QPushButton* refresh_;
    UpdateReopenOfferCard* reopen_;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_;
    QPushButton* clear_;
    std::vector<QPointer<RuvozozudDeviceCard>> cards_;
    std::vector<std::string> nearbyShown_;
    QPointer<QWidget> empty_;
    QPointer<RenameDialog> renaming_;
    bool rebuildDue_ = false;
    int columns_ = 0;
    viewer::Published<std::vector<ViewerDevice>>::Subscription rosterWatch_;
    viewer::Published<std::optional<std::string>>::Subscription connectingWatch_;
    viewer::Published<bool>::Subscription loadingWatch_;
    viewer::Published<std::vector<std::string>>::Subscription namesWatch_;
    viewer::Published<std::set<std::string>>::Subscription lanNamesWatch_, lanIdsWatch_;
    viewer::Published<std::vector<viewer::ViewerModel::ReopenOffer>>::Subscription offerWatch_;
};

} // namespace kovra::ui::home
