// The home window's This Mac pane: this computer as a host at a glance (its name, whether it
// publishes and to how many, Start/Stop), the banner while remote commands run, the pair-approval
// banner, the pairing and identity cards, then the host-mode card (with the viewers paired
// through the account while account pairing is on), the permissions card and the startup card.
// Every control acts on the host controller or its settings. Main thread.
#pragma once

#include "app/ui/account/paired_viewers_list.h"
#include "app/ui/home/this_mac_cards.h"
#include "platform/defaults.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra {
class HostController;
class LaunchAtLogin;
class RecentSessions;
class ThemeStore;
} // namespace kovra

namespace kovra::ui::home {

class Capsule;

struct RuvozozudThisMacParts {
    HostController& host;
    viewer::ViewerModel& model;
    ThemeStore& theme;
    RecentSessions& recents;
    platform::Defaults settings; ///< "autostart2"
    LaunchAtLogin* launch = nullptr; ///< none: the switch is left out
    std::string computerName {};
    RuvozozudPairingHero::Parts pairing {};
    /// The pair-approval banner's calls (defaults: the pairing service).
    PairRequestsPoll::Fetch fetchRequests {};
    PairApprovalBanner::Respond respondRequest {};
    /// The account token for the paired-viewers list (default: the account session's copy).
    AccountPairedViewersList::TokenReader accountToken {};
    /// The two grant buttons (defaults: the permission kit's prompt, then the host's poll).
    std::function<void()> grantScreen {};
    std::function<void()> grantAccessibility {};
};

class RuvozozudThisMacPane : public QWidget {
    Q_OBJECT
public:
    explicit RuvozozudThisMacPane(RuvozozudThisMacParts parts, QWidget* parent = nullptr);

    QLabel* subtitle() const { return subtitle_; }
    Capsule* pill() const { return pill_; }
    QPushButton* startStop() const { return startStop_; }
    QWidget* execBanner() const { return exec_; }
    PairApprovalBanner* approvals() const { return approvals_; }
    RuvozozudPairingHero* pairing() const { return pairing_; }
    RuvozozudIdentityCard* identity() const { return identity_; }
    QCheckBox* shareableSwitch() const { return shareable_; }
    QCheckBox* isolatedSwitch() const { return isolated_; }
    QCheckBox* accountPairingSwitch() const { return accountPairing_; }
    /// The paired-viewers list while account pairing is on (a fresh one each time it turns on).
    AccountPairedViewersList* pairedViewers() const { return viewers_; }
    QCheckBox* launchSwitch() const { return launchSwitch_; }
    QCheckBox* autoStartSwitch() const { return autoStart_; }
    QPushButton* grantButton(int row) const { return grant_[row]; }
    QLabel* permissionHint() const { return hint_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    /// Sets the startup switch from "autostart2" as stored now.
    void showStoredAutoStart();
    /// Runs the pair-request poll while the pane is on screen or this computer shares.
    void keepPolling();

    RuvozozudThisMacParts parts_;
    QLabel* title_;
    QLabel* subtitle_;
    Capsule* pill_;
    QPushButton* startStop_;
    QWidget* exec_;
    PairApprovalBanner* approvals_;
    RuvozozudPairingHero* pairing_;
    RuvozozudIdentityCard* identity_;
    QCheckBox* shareable_;
    QCheckBox* isolated_;
    QCheckBox* accountPairing_;
    QVBoxLayout* viewersSlot_;
    QPointer<AccountPairedViewersList> viewers_;
    QLabel* permMark_[2] = {};
    QLabel* granted_[2] = {};
    QPushButton* grant_[2] = {};
    QLabel* hint_;
    QCheckBox* launchSwitch_ = nullptr;
    QCheckBox* autoStart_;
    /// Reads "autostart2" again while on screen: other views write it and the store sends no notice.
    QTimer reread_;
    class Mark;
    Mark* mark_;
};

} // namespace kovra::ui::home
