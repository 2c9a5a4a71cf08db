// The viewer's application model: the account's device roster (shown at once from its cache,
// refreshed on request, quietly and on roster pushes), session links, and the one road by which
// every request to see a device becomes a session window. The dashboard reads its published state
// (`dashboard()`); windows install `openSession`. Main thread.
#pragma once

#include "app/journal/usage_store.h"
#include "app/shell/notification_center.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/dashboard_model.h"
#include "app/viewer/model/session_request.h"
#include "app/viewer/support/published.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {

/// The neighbours the model calls. Each has a working default where the app has the part; the
/// rest (account, grant redemption, update reopen) are seams their owners fill. Tests replace any.
struct ViewerModelServices {
    // ---- roster
    std::function<QCoro::Task<ViewerAPI::DevicesWithEvidence>()> listDevices;
    /// Redeems queued pairing secrets; true when one was redeemed (default: the grant store).
    std::function<QCoro::Task<bool>()> retryPendingGrants;
    /// Redeems grants the account lacks, drops dead ones; true when it minted any (default: the
    /// grant store's account sweep).
    std::function<QCoro::Task<bool>(std::vector<ViewerDevice>, std::optional<std::set<std::string>>)>
        sweepAccountPairing;
    std::function<void(const std::string& deviceId)> removeGrant;
    /// The signed-in account's e-mail, when someone is signed in.
    std::function<std::optional<std::string>()> signedInEmail;
    /// The names of the devices viewing this computer now (default: the host's viewing list).
    std::function<std::vector<std::string>()> viewersHere;
    /// Whether the paired devices' grants could not be read (a locked or silent keyring; default:
    /// the grant store's).
    std::function<bool()> pairingsUnread;
    /// Calls back whenever that list changes; returns the call that stops it (default: the host's
    /// viewing list's change signal).
    std::function<std::function<void()>(std::function<void()> changed)> watchViewersHere;

    // ---- links
    std::function<QCoro::Task<std::optional<std::string>>(ViewerLink::Parsed)> linkSessionURL;
    struct Redeemed {
        std::string name;
    };
    /// Redeems a pairing secret now, or queues it (none) for a later listing.
    std::function<QCoro::Task<std::optional<Redeemed>>(std::string secret)> redeemOrQueue;
    std::function<bool()> appIsActive;

    // ---- opening
    /// The connect ladder; `cancel` is cancelled when the open is superseded or the model goes.
    std::function<QCoro::Task<ViewerAPI::ConnectResult>(ViewerDevice, bool personOpen, parlane::CancelToken cancel)>
        mint;
    std::function<std::optional<std::string>(const ViewerDevice&)> appleHost;
    std::function<bool()> offerAppleEngine;
    std::function<std::optional<std::string>(const ViewerDevice&)> lanHostname;
    std::function<QCoro::Task<PathVerdict>(std::string host)> bestPathNow;
    /// Hands a "vnc://" URL to the desktop's viewer; false when refused.
    std::function<bool(const std::string& host)> openScreenSharing;
    /// This computer's device id ("" when unknown).
    std::function<std::string()> thisDeviceId;
    std::function<QCoro::Task<std::optional<bool>>(std::string url, std::string myId)> targetIsShowingMe;
    std::function<std::optional<NativeSeatCreds>(const std::string& url)> nativeCreds;
    std::function<bool(const std::string& deviceId)> hasAdoptableSeat;
    std::function<bool(const std::string& deviceId, const std::string& name, OpenOrigin)> frontSessionWindow;
    std::function<bool(const std::string& deviceId)> reserveOpen;
    std::function<void(const std::string& deviceId, const std::string& name)> beginFreshSession;
    std::function<void(const std::vector<std::string>& ids)> personAsked;
    /// Just before a session window opens (the app's presence raises its taskbar entry).
    std::function<void()> sessionWillOpen;

    // ---- reopen after an update and auto-start
    struct SavedSession {
        std::string deviceId;
        bool controlOn = false;
        bool wasFront = false;
    };
    struct SavedList {
        std::vector<SavedSession> entries;
        bool offerOnly = false; ///< saved more than 600 s ago
    };
    /// Takes (consumes) the sessions saved before an update relaunch (default: the source the
    /// updater installs with setSavedSessionsSource; none without one).
    std::function<SavedList()> takeSavedSessions;
    /// None: reopen; else the reason it is only offered (default: UpdateReopenVerdict::reopen).
    std::function<std::optional<std::string>(bool controlOn, std::optional<double> sinceInput)> reopenVerdict;
    /// Where the standard takeSavedSessions reads, at each call (main thread).
    static void setSavedSessionsSource(std::function<SavedList()> take);
    /// Seconds since the last local input; none when unknown.
    std::function<std::optional<double>()> secondsSinceInput;
    /// Bare ids of the native sessions open now.
    std::function<std::set<std::string>()> openNativeSeats;
    std::function<std::set<std::string>()> keptConnectedIds;
    std::function<void(const std::vector<std::string>& bareIds)> markAutomaticOpens;
    /// Brings the application forward (its front window raised and focused); false when it has
    /// no window to bring.
    std::function<bool()> activateApp;
    AutoStart* autoStart = nullptr;

    // ---- usage journal and time
    std::function<int(const std::string& device)> connectBegan;
    std::function<void(const std::string& device, int token, UsageConnectOutcome)> connectEnded;
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;

    /// The app's own parts where they exist, seams elsewhere.
    static ViewerModelServices standard();
};

class ViewerModel final : public SessionOpener {
public:
    struct RosterUnreachable {
        std::string reason;
        bool operator==(const RosterUnreachable&) const = default;
    };
    enum class RosterPhase { notStarted, fetching, answered, unreachable };
    struct RosterState {
        RosterPhase phase = RosterPhase::notStarted;
        std::string reason; ///< when unreachable
        bool operator==(const RosterState&) const = default;
    };
    /// The action behind "Try again"; equal when it is the same action.
    struct Retry {
        std::function<void()> run;
        int serial = 0;
        bool operator==(const Retry& other) const { return serial == other.serial; }
    };
    struct ReopenOffer {
        ViewerDevice device;
        bool controlOn = false;
        bool operator==(const ReopenOffer& other) const
        {
            return device.deviceId == other.device.deviceId && controlOn == other.controlOn;
        }
    };

    explicit ViewerModel(ViewerModelServices services = ViewerModelServices::standard());
    ~ViewerModel() override;

    /// The roster and opening state the dashboard shows (`devices`, `rosterIsCached`,
    /// `connecting`, `multiConnecting`); its opener is this model.
    DashboardModel& dashboard() { return dashboard_; }
    const std::vector<ViewerDevice>& devices() const { return dashboard_.devices.get(); }

    Published<RosterState> rosterState;
    Published<bool> loading { false };
    Published<std::optional<std::string>> errorText;
    Published<std::optional<Retry>> retryConnect;
    Published<std::optional<std::string>> session; ///< page of the last session without a window
    Published<std::string> sessionName;
    Published<std::vector<ReopenOffer>> reopenOffer;
    /// Runs the "Try again" action (a copy: the action may replace itself).
    void runRetry();
    /// Installed by the window that shows the model: opens one session window.
    std::function<void(const SessionRequest&)> openSession;

    // ---- roster
    /// The person's refresh: shows loading and an error text when nothing is listed.
    void refresh();
    /// Lists again without loading state or error text; concurrent callers share one listing.
    QCoro::Task<void> refreshQuietlyTask();
    /// A roster push: one re-list now, and exactly one more for any pushes during it.
    void rosterChanged(const std::string& why);
    /// The listing, with the account's grants swept first (one more listing when the sweep changed any).
    QCoro::Task<ViewerAPI::DevicesWithEvidence> fetchWithAccountSweep();

    // ---- links
    void routeLink(const std::string& link, bool refetched, bool fromScheme);
    /// The held link, re-decided after a listing.
    void resumePendingLink();
    const std::optional<std::string>& pendingLink() const { return pendingLink_; }
    /// A help link's watch page (it carries a token: never logged) as a view-only session window
    /// under `title`.
    void watchHelpLink(const QUrl& address, const std::string& title);

    // ---- opening
    /// `useApple` none: the "viewer_native_mac_lan" setting decides.
    void connectDevice(const ViewerDevice& device, std::optional<bool> useApple);
    void deliver(
        const SessionRequest& request, const std::string& reason, bool mirrorChecked, OpenOrigin origin);
    /// The device's next attempt number; cancels its running open and pending automatic retry.
    int beginConnectAttempt(const std::string& deviceId);

    // ---- reopen after an update, auto-start
    void fireReopenAfterUpdateOnce(const std::vector<ViewerDevice>& roster);
    void fireAutoStartOnce(const std::vector<ViewerDevice>& roster);
    void acceptReopenOffer();
    void dismissReopenOffer();

    // SessionOpener (the dashboard)
    void connect(const ViewerDevice& device, std::optional<bool> useApple) override
    {
        connectDevice(device, useApple);
    }
    void connectTogether(
        const std::vector<ViewerDevice>& devices, bool autoStarted, bool personOpen) override;
    void connectLink(const std::string& text, bool fromScheme) override;
    void remove(const ViewerDevice& device) override;
    void refreshQuietly() override;
    void connectPaired(const ViewerDevice& paired) override;

private:
    struct Listing;
    struct ListingWait;
    QCoro::Task<std::vector<ViewerDevice>> fetchRoster();
    QCoro::Task<std::vector<ViewerDevice>> runListing();
    void setRetry(std::function<void()> run);
    void afterRoster(const std::vector<ViewerDevice>& list);
    void connectOwnTask(ViewerDevice device, int attempt, int token);
    QCoro::Task<void> openLink(std::string link, bool fromScheme);

    ViewerModelServices services_;
    DashboardModel dashboard_;
    std::shared_ptr<bool> alive_;
    NotificationCenter::Observation linkObserver_, rosterObserver_;
    // The banner reads the roster: a listed device, by whatever road, ends the "no devices" line.
    Published<std::vector<ViewerDevice>>::Subscription bannerWatch_;
    std::function<void()> stopViewersWatch_;

    bool pushRelist_ = false;
    bool pushRelistAgain_ = false;
    std::optional<std::string> pendingLink_;
    bool pendingLinkFromScheme_ = false;
    std::shared_ptr<Listing> rosterFetch_;
    std::set<std::string> autoRetried_;
    std::map<std::string, int> connectAttempt_;
    /// A device's connect under way: its task's flag, and the token its ladder honours.
    struct ConnectTask {
        std::shared_ptr<bool> cancelled;
        parlane::CancelToken ladder;
        void cancel() const
        {
            *cancelled = true;
            ladder.cancel();
        }
    };
    std::map<std::string, ConnectTask> connectTasks_;
    std::map<std::string, std::shared_ptr<bool>> autoRetryTimers_;
    int retrySerial_ = 0;
    bool autoStartFired_ = false;
    std::set<std::string> reopenedAfterUpdate_;
    bool reopenAfterUpdateFired_ = false;
};

} // namespace kovra::viewer
