// The model's state, its services and the roster: the shared listing, the person's and the quiet
// refresh, the roster push loop, the cache, removal and connect attempt numbers.
#include "app/viewer/model/viewer_model.h"

#include "app/account/device_identity.h"
#include "app/host/open_seats.h"
#include "app/host/viewing_devices.h"
#include "app/shell/app_presence.h"
#include "app/shell/diag_log.h"
#include "app/shell/screen_sharing_link.h"
#include "app/shell/speed_clock.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/mirror_loop_guard.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/model/apple_host.h"
#include "app/viewer/model/opening_rules.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/model/update_reopen_verdict.h"
#include "engine/input/input_clocks.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <qcoro/qcorotimer.h>

namespace kovra::viewer {

namespace {

void modelLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

std::string countText(std::size_t n)
{
    return std::to_string(n) + " devices";
}

// This computer may well be paired, as a host: what it lacks is a device to open from here.
constexpr const char* noPairedDevices = "No devices to open from here yet";
constexpr const char* noAccountDevices = "No devices are on your Ostrel account yet ";
constexpr const char* unreadPairings = "Your paired devices cannot be listed: the keyring that holds them is "
                                       "locked or not answering. Unlock it (the desktop's passwords and keys), "
                                       "then Refresh.";

/// The line a listing that found no devices leaves in the error row.
bool saysRosterIsEmpty(const std::string& text)
{
    return text.starts_with(noPairedDevices) || text.starts_with(noAccountDevices) || text == unreadPairings;
}

// The line for an empty roster with nobody signed in: the devices viewing this computer (paired
// with it as a host) are named, so the line never reads as if nothing were paired.
std::string emptyRosterText(const std::vector<std::string>& viewers)
{
    std::string text = noPairedDevices;
    if (!viewers.empty()) {
        std::string names;
        for (std::size_t i = 0; i < viewers.size(); ++i)
            names += (i == 0 ? "" : i + 1 == viewers.size() ? " and " : ", ") + viewers[i];
        text += "; " + names + (viewers.size() == 1 ? " is" : " are") + " viewing this computer now";
    }
    return text + ". Paste a pair link into a Connect field, or sign in to see every device on your account.";
}

std::function<ViewerModelServices::SavedList()>& savedSessionsSource()
{
    static std::function<ViewerModelServices::SavedList()> take;
    return take;
}

} // namespace

// ---- the shared listing ----------------------------------------------------------------------

/// One listing in flight; callers that arrive meanwhile wait for its result.
struct ViewerModel::Listing {
    bool done = false;
    std::vector<ViewerDevice> result;
    std::vector<std::coroutine_handle<>> waiters;

    void finish(std::vector<ViewerDevice> list)
    {
        done = true;
        result = std::move(list);
        // Resumed from the loop, not from inside the finishing coroutine.
        for (auto waiter : std::exchange(waiters, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
};

struct ViewerModel::ListingWait {
    std::shared_ptr<Listing> listing;
    bool await_ready() const noexcept { return listing->done; }
    void await_suspend(std::coroutine_handle<> waiter) { listing->waiters.push_back(waiter); }
    std::vector<ViewerDevice> await_resume() const { return listing->result; }
};

// ---- services --------------------------------------------------------------------------------

void ViewerModelServices::setSavedSessionsSource(std::function<SavedList()> take)
{
    savedSessionsSource() = std::move(take);
}

ViewerModelServices ViewerModelServices::standard()
{
    ViewerModelServices s;
    s.listDevices = [] { return ViewerAPI::devicesWithEvidence(); };
    s.retryPendingGrants = [] { return GrantStore::shared().retryPending(); };
    s.sweepAccountPairing
        = [](std::vector<ViewerDevice> devices, std::optional<std::set<std::string>> backed) {
              return GrantStore::shared().sweepAccountPairing(std::move(devices), std::move(backed));
          };
    s.removeGrant = [](const std::string& id) { GrantStore::shared().remove(id); };
    s.signedInEmail = []() -> std::optional<std::string> {
        const auto person = RosterCache::signedInPerson()();
        if (!person || person->email.empty())
            return std::nullopt;
        return person->email;
    };
    s.viewersHere = [] {
        std::vector<std::string> names;
        for (const auto& device : ViewingDevices::shared().devices())
            names.push_back(device.title);
        return names;
    };
    s.pairingsUnread = [] { return GrantStore::shared().grantsUnread(); };
    s.watchViewersHere = [](std::function<void()> changed) -> std::function<void()> {
        const auto connection
            = QObject::connect(&ViewingDevices::shared(), &ViewingDevices::changed, std::move(changed));
        return [connection] { QObject::disconnect(connection); };
    };
    s.linkSessionURL = [](ViewerLink::Parsed link) -> QCoro::Task<std::optional<std::string>> {
        const auto resolving = ViewerLink::connectURL(std::move(link));
        const auto url = co_await resolving;
        if (!url)
            co_return std::nullopt;
        co_return url->toString(QUrl::FullyEncoded).toStdString();
    };
    s.redeemOrQueue = [](std::string secret) -> QCoro::Task<std::optional<ViewerModelServices::Redeemed>> {
        const auto redeeming = GrantStore::shared().redeemOrQueue(std::move(secret));
        const auto device = co_await redeeming;
        if (!device)
            co_return std::nullopt; // queued: redeemed at a later listing
        co_return ViewerModelServices::Redeemed { device->name };
    };
    s.appIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    s.mint = [](ViewerDevice device, bool personOpen, parlane::CancelToken cancel) {
        return ViewerAPI::connectURLWithVerdict(std::move(device), personOpen, std::move(cancel));
    };
    s.appleHost = [](const ViewerDevice& device) { return AppleHost::forDevice(device); };
    s.offerAppleEngine = [] { return AppleHost::offerAppleEngine(); };
    s.lanHostname = [](const ViewerDevice& device) { return LANBrowser::shared().lanHostname(device); };
    s.bestPathNow = [](std::string host) {
        return PeerPathMonitor::shared().bestNow(std::move(host), viewerConnectServices().gatewayPort, 1.5);
    };
    s.openScreenSharing = [](const std::string& host) { return ui::openScreenSharing(host); };
    // This computer's own room is never opened here, and a host showing this computer is asked first.
    s.thisDeviceId = [] { return account::DeviceIdentity::id(); };
    s.targetIsShowingMe = [](std::string url, std::string myId) {
        return MirrorLoopGuard::targetIsShowingMe(QUrl(QString::fromStdString(url)), std::move(myId));
    };
    s.nativeCreds = [](const std::string& url) { return NativeSeat::lookup(url); };
    s.hasAdoptableSeat = [](const std::string& id) { return OpenSeats::shared().hasAdoptableSeat(id); };
    s.frontSessionWindow = [](const std::string& id, const std::string& name, OpenOrigin origin) {
        return OpeningRules::frontSessionWindow(id, name, origin);
    };
    s.reserveOpen = [](const std::string& id) { return OpenSeats::shared().reserveOpen(id); };
    s.beginFreshSession
        = [](const std::string& id, const std::string& name) { OpeningRules::beginFreshSession(id, name); };
    s.personAsked = [](const std::vector<std::string>& ids) { OpeningRules::personAsked(ids); };
    s.sessionWillOpen = [] {};
    s.takeSavedSessions = [] {
        const auto& take = savedSessionsSource();
        return take ? take() : ViewerModelServices::SavedList {};
    };
    s.reopenVerdict = [](bool controlOn, std::optional<double> sinceInput) -> std::optional<std::string> {
        const auto verdict = UpdateReopenVerdict::reopen(controlOn, sinceInput);
        return verdict.yes ? std::nullopt : std::optional<std::string>(verdict.reason);
    };
    // The person's own hands: a viewer's input injected here never counts as someone present.
    s.secondsSinceInput = [] {
        HardwareInputClock::start();
        return HardwareInputClock::sinceHandsNow();
    };
    // A device whose native seat is open now is neither reopened nor offered; the keeper reopens
    // its own devices itself.
    s.openNativeSeats = [] { return OpenSeats::shared().openKeys(); };
    s.keptConnectedIds = [] { return KeepConnected::shared().deviceIds(); };
    s.markAutomaticOpens = [](const std::vector<std::string>& ids) { AutomaticOpens::mark(ids); };
    s.activateApp = [] { return AppPresence::bringFrontWindowForward(); };
    // X has no application to activate: the reopened windows take the front as the window manager
    // places them, and the reopen pass claims nothing.
    s.autoStart = &AutoStart::shared();
    s.connectBegan = [](const std::string& device) { return UsageStore::shared().connectBegan(device); };
    s.connectEnded = [](const std::string& device, int token, UsageConnectOutcome outcome) {
        UsageStore::shared().connectEnded(device, token, outcome);
    };
    s.sleep = [](std::chrono::milliseconds span) -> QCoro::Task<void> { co_await QCoro::sleepFor(span); };
    return s;
}

// ---- lifecycle -------------------------------------------------------------------------------

ViewerModel::ViewerModel(ViewerModelServices services)
    : services_(std::move(services))
    , alive_(std::make_shared<bool>(true))
{
    dashboard_.opener = this;
    linkObserver_
        = NotificationCenter::shared().observe("kovraOpenLink", std::nullopt, [this](const Notification& n) {
              if (n.object && !n.object->empty())
                  routeLink(*n.object, false, true);
          });
    if (auto cached = RosterCache::load(); !cached.empty()) {
        dashboard_.devices.set(std::move(cached));
        dashboard_.rosterIsCached.set(true);
    }
    rosterObserver_ = NotificationCenter::shared().observe("kovra.rosterChanged", std::nullopt,
        [this](const Notification& n) { rosterChanged(n.object.value_or("roster changed")); });
    // The listing's own "no devices" line goes once devices are listed (a quiet listing, a pairing,
    // a push); other errors stay.
    bannerWatch_ = dashboard_.devices.subscribe([this](const std::vector<ViewerDevice>& list) {
        if (!list.empty() && errorText.get() && saysRosterIsEmpty(*errorText.get()))
            errorText.set(std::nullopt);
    });
    // The empty-roster line names who is viewing this computer: it follows them as they come and go.
    if (services_.watchViewersHere)
        stopViewersWatch_ = services_.watchViewersHere([this] {
            const auto shown = errorText.get();
            if (shown && shown->starts_with(noPairedDevices) && services_.viewersHere)
                errorText.set(emptyRosterText(services_.viewersHere()));
        });
}

ViewerModel::~ViewerModel()
{
    *alive_ = false;
    if (stopViewersWatch_)
        stopViewersWatch_();
    linkObserver_.reset();
    rosterObserver_.reset();
    for (auto& [id, task] : connectTasks_)
        task.cancel();
    for (auto& [id, flag] : autoRetryTimers_)
        *flag = true;
}

void ViewerModel::setRetry(std::function<void()> run)
{
    retryConnect.set(Retry { std::move(run), ++retrySerial_ });
}

void ViewerModel::runRetry()
{
    const auto retry = retryConnect.get();
    if (retry && retry->run)
        retry->run();
}

// ---- roster ----------------------------------------------------------------------------------

QCoro::Task<ViewerAPI::DevicesWithEvidence> ViewerModel::fetchWithAccountSweep()
{
    auto alive = alive_;
    auto listing = services_.listDevices;
    const auto firstListing = listing();
    auto first = co_await firstListing;
    if (!*alive)
        co_return first;
    const auto sweeping = services_.sweepAccountPairing(first.devices, first.grantBacked);
    const bool minted = co_await sweeping;
    if (!*alive || !minted)
        co_return first;
    const auto secondListing = listing();
    auto second = co_await secondListing;
    co_return second;
}

QCoro::Task<std::vector<ViewerDevice>> ViewerModel::runListing()
{
    auto alive = alive_;
    const auto start = SpeedClock::Clock::now();
    const auto retrying = services_.retryPendingGrants();
    const bool redeemed = co_await retrying;
    if (!*alive)
        co_return {};
    if (redeemed)
        SpeedClock::log("device fetch pending-grant retry", start, "");
    const auto fetching = fetchWithAccountSweep();
    const auto fetched = co_await fetching;
    if (!*alive)
        co_return {};
    if (fetched.outcome.listed)
        rosterState.set({ RosterPhase::answered, {} });
    else
        rosterState.set({ RosterPhase::unreachable, fetched.outcome.reason });
    std::vector<ViewerDevice> chosen = fetched.devices;
    if (!fetched.outcome.listed && fetched.devices.empty()) {
        chosen = devices();
        if (!chosen.empty())
            modelLine("devices: listing failed, keeping the " + std::to_string(chosen.size())
                + " device(s) already known");
    }
    dashboard_.devices.set(chosen);
    if (!fetched.devices.empty()) {
        RosterCache::save(chosen);
        if (dashboard_.rosterIsCached.get()) {
            dashboard_.rosterIsCached.set(false);
            SpeedClock::markOnce("device-list-fresh",
                "device list fresh from the network (" + countText(chosen.size())
                    + "), replacing the cached roster");
        }
    }
    co_return chosen;
}

QCoro::Task<std::vector<ViewerDevice>> ViewerModel::fetchRoster()
{
    auto alive = alive_;
    if (rosterFetch_) {
        ListingWait joining { rosterFetch_ };
        co_return co_await joining;
    }
    rosterState.set({ RosterPhase::fetching, {} });
    auto listing = std::make_shared<Listing>();
    rosterFetch_ = listing;
    const auto running = runListing();
    auto list = co_await running;
    listing->finish(list);
    if (!*alive)
        co_return list;
    rosterFetch_.reset();
    resumePendingLink();
    co_return list;
}

void ViewerModel::afterRoster(const std::vector<ViewerDevice>& list)
{
    if (!list.empty())
        SpeedClock::markOnce("device-list-ready", "device list ready (" + countText(list.size()) + ")");
    fireReopenAfterUpdateOnce(list);
    fireAutoStartOnce(list);
}

void ViewerModel::refresh()
{
    loading.set(true);
    errorText.set(std::nullopt);
    retryConnect.set(std::nullopt);
    auto run = [](ViewerModel* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
        const auto start = SpeedClock::Clock::now();
        const auto fetching = self->fetchRoster();
        const auto list = co_await fetching;
        if (!*alive)
            co_return;
        self->dashboard_.devices.set(list);
        self->loading.set(false);
        SpeedClock::log("device list refresh", start, countText(list.size()));
        self->afterRoster(list);
        if (!list.empty())
            co_return;
        const RosterState state = self->rosterState.get();
        const auto email = self->services_.signedInEmail ? self->services_.signedInEmail() : std::nullopt;
        std::string text;
        if (state.phase == RosterPhase::unreachable)
            text = "Could not reach the Kovra service to list your devices (" + state.reason
                + "). Check the connection, then Refresh.";
        else if (email && !email->empty())
            text = std::string(noAccountDevices) + "(signed in with " + *email + "). "
                + "Install Kovra on the computer you want to reach and sign in there.";
        else if (self->services_.pairingsUnread && self->services_.pairingsUnread())
            // Paired devices may well be there: their grants wait in a keyring that did not open.
            text = unreadPairings;
        else
            text = emptyRosterText(
                self->services_.viewersHere ? self->services_.viewersHere() : std::vector<std::string> {});
        self->errorText.set(text);
    }(this, alive_);
    (void)run; // runs on by itself
}

QCoro::Task<void> ViewerModel::refreshQuietlyTask()
{
    auto alive = alive_;
    const auto start = SpeedClock::Clock::now();
    const auto fetching = fetchRoster();
    const auto list = co_await fetching;
    if (!*alive)
        co_return;
    dashboard_.devices.set(list);
    SpeedClock::log("device list quiet refresh", start, countText(list.size()));
    afterRoster(list);
}

void ViewerModel::refreshQuietly()
{
    auto run = refreshQuietlyTask();
    (void)run; // runs on by itself
}

void ViewerModel::connectPaired(const ViewerDevice& paired)
{
    auto opening = [](ViewerModel* self, std::shared_ptr<bool> alive, ViewerDevice paired) -> QCoro::Task<void> {
        const auto listing = self->refreshQuietlyTask();
        co_await listing;
        if (!*alive)
            co_return;
        const auto& rows = self->devices();
        const auto listed = std::find_if(
            rows.begin(), rows.end(), [&](const ViewerDevice& row) { return row.deviceId == paired.deviceId; });
        DiagLog::shared().log("viewer: " + DeviceNaming::display(paired) + " paired; opening "
            + (listed == rows.end() ? std::string("the pairing's own row (the listing lacks it)")
                                    : std::string("its listed row")));
        self->connectDevice(listed == rows.end() ? paired : *listed, std::nullopt);
    }(this, alive_, paired);
    (void)opening; // runs on by itself
}

void ViewerModel::rosterChanged(const std::string& why)
{
    if (pushRelist_) {
        pushRelistAgain_ = true;
        return;
    }
    pushRelist_ = true;
    auto loop = [](ViewerModel* self, std::shared_ptr<bool> alive, std::string why) -> QCoro::Task<void> {
        // Pushes during a pass ask for one more; a steady stream still ends (bounded passes).
        for (int pass = 0; pass < 100; ++pass) {
            self->pushRelistAgain_ = false;
            if (self->rosterFetch_) {
                ListingWait joining { self->rosterFetch_ };
                co_await joining;
                if (!*alive)
                    co_return;
            }
            std::set<std::string> known;
            for (const auto& device : self->devices())
                known.insert(device.deviceId);
            const auto start = SpeedClock::Clock::now();
            const auto quiet = self->refreshQuietlyTask();
            co_await quiet;
            if (!*alive)
                co_return;
            std::string names;
            for (const auto& device : self->devices())
                if (!known.count(device.deviceId))
                    names += (names.empty() ? "" : ", ") + DeviceNaming::display(device);
            SpeedClock::log("device list re-list (" + why + ")", start,
                names.empty() ? countText(self->devices().size()) + ", none new" : "now shows " + names);
            if (!self->pushRelistAgain_)
                break;
        }
        self->pushRelist_ = false;
    }(this, alive_, why);
    (void)loop;
}

void ViewerModel::remove(const ViewerDevice& device)
{
    services_.removeGrant(device.deviceId);
    auto list = devices();
    std::erase_if(list, [&](const ViewerDevice& d) { return d.deviceId == device.deviceId; });
    dashboard_.devices.set(std::move(list));
}

int ViewerModel::beginConnectAttempt(const std::string& deviceId)
{
    if (const auto timer = autoRetryTimers_.find(deviceId); timer != autoRetryTimers_.end()) {
        *timer->second = true;
        autoRetryTimers_.erase(timer);
    }
    if (const auto task = connectTasks_.find(deviceId); task != connectTasks_.end()) {
        task->second.cancel();
        connectTasks_.erase(task);
    }
    return ++connectAttempt_[deviceId];
}

} // namespace kovra::viewer
