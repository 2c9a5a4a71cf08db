// The home window, the app's main window: a sidebar (the Control and More sections with their
// badges, the device search with Meta+K, the account chip and the version) beside the detail of
// the chosen section: the devices pane, This Mac, Nearby, Recents, Help someone or Settings. A
// session a pane asks to watch inside the window (a help link) takes the window's place until it
// is disconnected; every other session opens in a window of its own through the viewer model.
// The local network is browsed while the window is shown. Main thread.
#pragma once

#include "app/ui/home/home_rules.h"
#include "app/ui/home/this_mac_cards.h"
#include "app/viewer/dashboard/dashboard_model.h"
#include "platform/defaults.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace kovra {
class AutoStart;
class CombinedTiles;
class HostController;
class LANBrowser;
class LaunchAtLogin;
class RecentSessions;
class ThemeStore;
class TileLayoutStore;
namespace account {
class AccountSession;
}
namespace rail {
class RailTunnel;
}
} // namespace kovra

namespace kovra::ui::home {

class AccountChip;
class RuvozozudAllDevicesPane;
class Capsule;
class RuvozozudDevicesPane;
class RuvozozudHelpPane;
class RuvozozudThisMacPane;

struct RuvozozudWindowParts {
    HostController& host;
    viewer::ViewerModel& model;
    ThemeStore& theme;
    LANBrowser& lan;
    DeviceAliases& aliases;
    RecentSessions& recents;
    CombinedTiles& combos;
    TileLayoutStore& tiles;
    AutoStart& autoStart;
    account::AccountSession& account;
    platform::Defaults settings;
    DashboardNeighbours neighbours {};
    rail::RailTunnel* rail = nullptr;
    LaunchAtLogin* launch = nullptr;
    std::string computerName {};
    std::string deviceId {};
    std::function<std::string()> lanSecret {};
    bool stillRender = false;
    std::function<void(const QString& url)> openUrl {};
    std::function<void(const std::string& text)> copy {}; ///< default: the system pasteboard
    PairRequestsPoll::Fetch fetchRequests {};
    PairApprovalBanner::Respond respondRequest {};
    /// The picture of a session watched inside the window (its page and name); none: not shown.
    std::function<QWidget*(const std::string& url, const std::string& name)> makeSessionView {};
    /// The app menu's "New Window".
    std::function<void()> onNewWindow {};
    /// `KOVRA_OPEN_SECTION` as read at launch.
    std::optional<std::string> openSection {};
    /// The Settings section: the settings window's content around these parts (none: the section
    /// stays empty). The program hands it down (ViewerRole::setSettingsSectionMaker).
    std::function<QWidget*(const RuvozozudWindowParts& parts, QWidget* parent)> makeSettings {};
    QString version {};
    QString build {};

    /// The app's shared stores and services around `host` and `model`.
    static RuvozozudWindowParts standard(HostController& host, viewer::ViewerModel& model);
};

class RuvozozudWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit RuvozozudWindow(RuvozozudWindowParts parts, QWidget* parent = nullptr);
    ~RuvozozudWindow() override;

    RuvozozudSection section() const { return section_; }
    void setSection(RuvozozudSection section);
    /// The sidebar row shown selected.
    RuvozozudSection highlighted() const;
    /// A row's badge (none: no badge shown).
    std::optional<QString> badgeText(RuvozozudSection section) const;
    QLineEdit* searchField() const { return search_; }
    QPushButton* clearSearchButton() const { return clear_; }
    AccountChip* accountChip() const { return chip_; }
    QLabel* footer() const { return footer_; }

    RuvozozudAllDevicesPane* devicesPane() const { return devices_; }
    RuvozozudThisMacPane* thisMacPane() const { return thisMac_; }
    RuvozozudDevicesPane* nearbyPane() const { return nearby_; }
    RuvozozudDevicesPane* recentsPane() const { return recents_; }
    RuvozozudHelpPane* helpPane() const { return help_; }
    /// The Settings section: the settings window's content (none without a maker).
    QWidget* settingsView() const { return settings_; }
    QPushButton* backButton() const { return back_; }
    /// The widget the detail column shows now.
    QWidget* currentDetail() const;
    /// The session watched inside the window, while one is (else none).
    QWidget* sessionView() const { return sessionView_; }
    QPushButton* disconnectButton() const { return disconnect_; }

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildSidebar();
    void refreshBadges();
    void searchChanged(const QString& text);
    void showSession();

    RuvozozudWindowParts parts_;
    RuvozozudSection section_;
    QStackedWidget* root_;
    QSplitter* split_;
    QListWidget* list_;
    std::map<RuvozozudSection, QListWidgetItem*> rows_;
    std::map<RuvozozudSection, Capsule*> badges_;
    QLineEdit* search_;
    QPushButton* clear_;
    AccountChip* chip_;
    QLabel* footer_;
    QStackedWidget* detail_;
    RuvozozudAllDevicesPane* devices_;
    QWidget* thisMacPage_;
    QPushButton* back_;
    RuvozozudThisMacPane* thisMac_;
    RuvozozudDevicesPane* nearby_;
    RuvozozudDevicesPane* recents_;
    RuvozozudHelpPane* help_;
    QWidget* settings_;
    QWidget* sessionPage_;
    QLabel* sessionTitle_;
    QPushButton* disconnect_;
    QPointer<QWidget> sessionView_;
    viewer::Published<std::vector<ViewerDevice>>::Subscription rosterWatch_;
    viewer::Published<std::vector<std::string>>::Subscription lanWatch_;
    viewer::Published<std::optional<std::string>>::Subscription sessionWatch_;
};

} // namespace kovra::ui::home
