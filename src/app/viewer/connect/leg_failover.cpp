#include "app/viewer/connect/leg_failover.h"

#include "app/shell/diag_log.h"
#include "app/viewer/connect/grant_store.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/support/json_fields.h"

#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace kovra {
namespace {

constexpr double kRoundSeconds = 5.0;
constexpr int kSilentRoundsToLeave = 3;
constexpr int kAnsweringRoundsToMove = 2;
constexpr int kHeldRounds = 12;
constexpr double kDefaultQuietSeconds = 90;

bool hasItem(const QUrl& url, const char* name)
{
    return QUrlQuery(url.query(QUrl::FullyEncoded)).hasQueryItem(QString::fromLatin1(name));
}

std::string lowerHost(const std::string& host)
{
    std::string out = host;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

} // namespace

namespace LANReturn {
bool isLocalLeg(const QUrl& url)
{
    return hasItem(url, "cable") || hasItem(url, "lan");
}
bool isCableLeg(const QUrl& url)
{
    return hasItem(url, "cable");
}
} // namespace LANReturn

LegFailover::Services LegFailover::Services::defaults()
{
    Services s;
    s.connect = [](ViewerDevice device) -> QCoro::Task<std::optional<QUrl>> {
        const auto running = ViewerAPI::connectURLWithVerdict(std::move(device));
        const auto result = co_await running;
        co_return result.url;
    };
    s.cableLeg = [](ViewerDevice device) {
        auto grantHash = LanGrantHash::forDevice(device.deviceId);
        return ViewerAPI::hostServedConnectURL(std::move(device), true, std::move(grantHash));
    };
    s.watchHost = [](const std::string& host) {
        PeerPathMonitor::shared().watch(host, viewerConnectServices().gatewayPort, true);
    };
    s.unwatchHost = [](const std::string& host) { PeerPathMonitor::shared().unwatch(host); };
    s.bestPath = [](const std::string& key) -> std::optional<PeerPathChoice> {
        const auto& paths = PeerPathMonitor::shared().paths.get();
        auto it = paths.find(key);
        return it == paths.end() ? std::nullopt : std::optional<PeerPathChoice>(it->second);
    };
    s.interfaces = [] { return viewerConnectServices().interfaces(); };
    s.lanHostname = [](const ViewerDevice& device) { return LANBrowser::shared().lanHostname(device); };
    s.pinLanBrowser = [] { LANBrowser::shared().pinForSessions(); };
    s.forgetRebuildTally = [](const std::string&) {};
    s.noteCableNeverConnected = [](const std::string& room) { ViewerAPI::CableMemory::note(room); };
    s.noteRailNeverConnected = [](const std::string& room) { ViewerAPI::RailNeverConnected::note(room); };
    s.quietCable
        = [](const std::string& room, double seconds) { ViewerAPI::CableMemory::setQuietFor(room, seconds); };
    s.seatCreds = [](const std::string& url) { return NativeSeat::lookup(url); };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return s;
}

LegFailover& LegFailover::shared()
{
    static LegFailover* failover = new LegFailover(
        Services::defaults(), viewer::NotificationCenter::shared(), viewer::Clock::system());
    return *failover;
}

LegFailover::LegFailover(Services services, viewer::NotificationCenter& center, const viewer::Clock& clock)
    : services_(std::move(services))
    , center_(center)
    , clock_(clock)
{
}

LegFailover::~LegFailover() = default;

void LegFailover::log(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

LegFailover::Watch* LegFailover::find(const std::string& key)
{
    auto it = watches_.find(key);
    return it == watches_.end() ? nullptr : &it->second;
}

const LegFailover::Watch* LegFailover::find(const std::string& key) const
{
    auto it = watches_.find(key);
    return it == watches_.end() ? nullptr : &it->second;
}

const char* LegFailover::homeWord(LegHome home)
{
    switch (home) {
    case LegHome::cable:
        return "cable";
    case LegHome::lan:
        return "lan";
    case LegHome::relay:
        return "relay";
    default:
        return "anywhere";
    }
}

std::string LegFailover::legWord(const QUrl& url)
{
    for (const char* word : { "cable", "lan", "rail" })
        if (hasItem(url, word))
            return word;
    if (!url.host().isEmpty())
        return url.host().toStdString();
    return "unknown";
}

bool LegFailover::isCableURL(const QUrl& url)
{
    return url.scheme() == "http" && url.port() == kGatewayPort && hasItem(url, "cable");
}

std::set<LegDecline::Leg> LegFailover::declinedLegs(const std::string& room) const
{
    auto it = declinedLegs_.find(room);
    return it == declinedLegs_.end() ? std::set<LegDecline::Leg> {} : it->second;
}

void LegFailover::armObservers()
{
    if (!neverConnectedObserver_)
        neverConnectedObserver_ = center_.observe(kSeatNeverConnected, std::nullopt,
            [this, alive = std::weak_ptr<int>(life_)](const viewer::Notification& n) {
                if (!alive.expired())
                    onNeverConnected(n);
            });
    if (!noPublisherObserver_)
        noPublisherObserver_ = center_.observe(kSeatNoPublisher, std::nullopt,
            [this, alive = std::weak_ptr<int>(life_)](const viewer::Notification& n) {
                if (!alive.expired())
                    onNoPublisher(n);
            });
}

void LegFailover::noteSession(const ViewerDevice& device, LegHome home,
    const std::optional<std::string>& peerHost, const std::string& via, const std::string& url)
{
    armObservers();
    if (services_.pinLanBrowser)
        services_.pinLanBrowser();
    Watch watch;
    if (const Watch* old = find(device.deviceId)) {
        watch.gen = old->gen;
        watch.switching = old->switching;
    } else {
        watch.gen = nextGen_++;
    }
    watch.device = device;
    watch.home = home;
    watch.peerHost = peerHost;
    watch.viaInterface = via;
    watch.homeURL = url;
    watches_[device.deviceId] = watch;
    const std::string name = DeviceNaming::display(device);
    const std::string host = peerHost && !peerHost->empty() ? *peerHost : "no address known yet";
    switch (home) {
    case LegHome::relay:
    case LegHome::anywhere:
        log(std::string("viewer: LEG HOME ") + homeWord(home) + " for " + name
            + "; watching for its home-network name, and it will move onto the home network once that "
              "answers "
              "twice");
        startTicking();
        break;
    case LegHome::cable:
        log("viewer: LEG HOME cable for " + name + " via " + via + " (" + host
            + "); failover armed, and it will return to the cable if it comes back");
        break;
    case LegHome::lan:
        log("viewer: LEG HOME LAN for " + name + " (" + host
            + "); watching for a cable to appear, and it will move onto one that answers twice");
        break;
    }
}

void LegFailover::sessionOpened(const std::string& deviceId)
{
    const Watch* w = find(deviceId);
    if (w && (w->peerHost || w->home == LegHome::relay || w->home == LegHome::anywhere))
        startTicking();
}

void LegFailover::sessionClosed(const std::string& deviceId)
{
    if (auto it = watches_.find(deviceId); it != watches_.end()) {
        const Watch w = it->second;
        watches_.erase(it);
        const std::string& room = w.device.room;
        declinedLegs_.erase(room);
        cableQuietUntil_.erase(room);
        if (services_.forgetRebuildTally)
            services_.forgetRebuildTally(room);
        if (w.peerHost && services_.unwatchHost)
            services_.unwatchHost(*w.peerHost);
        auto rooms = switchingRooms.get();
        rooms.erase(room);
        switchingRooms.set(rooms);
    }
    auto live = liveURL.get();
    live.erase(deviceId);
    liveURL.set(live);
    if (watches_.empty())
        ticker_.reset();
}

std::optional<std::string> LegFailover::watchID(const std::string& room) const
{
    for (const auto& [key, w] : watches_)
        if (w.device.room == room)
            return key;
    return std::nullopt;
}

void LegFailover::setSwitching(const std::string& id, bool on)
{
    Watch* w = find(id);
    if (!w)
        return;
    w->switching = on;
    auto rooms = switchingRooms.get();
    if (on)
        rooms.insert(w->device.room);
    else
        rooms.erase(w->device.room);
    switchingRooms.set(rooms);
}

void LegFailover::startTicking()
{
    if (ticker_)
        return;
    ticker_ = std::make_unique<QTimer>();
    ticker_->setInterval(int(kRoundSeconds * 1000));
    QObject::connect(ticker_.get(), &QTimer::timeout, [this] { evaluate(); });
    ticker_->start();
}

bool LegFailover::ticking() const
{
    return ticker_ != nullptr;
}

std::optional<PeerPathChoice> LegFailover::bestPathFor(const std::optional<std::string>& host) const
{
    if (!host || !services_.bestPath)
        return std::nullopt;
    return services_.bestPath(lowerHost(*host));
}

void LegFailover::evaluate()
{
    const auto round = watches_; // every watch as it was when the round began
    for (const auto& [key, watch] : round) {
        if (watch.switching)
            continue;
        if (watch.home == LegHome::relay || watch.home == LegHome::anywhere) {
            evaluateLANReturn(key, watch);
            continue;
        }
        if (!watch.peerHost)
            continue;
        if (services_.watchHost)
            services_.watchHost(*watch.peerHost);
        const auto best = bestPathFor(watch.peerHost);
        const bool wired = best && best->medium == PathMedium::wired;
        Watch* live = find(key);
        if (!live)
            continue;
        if (watch.home == LegHome::cable) {
            bool present = false;
            for (const auto& i : services_.interfaces())
                present = present || i.name == watch.viaInterface;
            if (watch.displaced) {
                if (present && wired && watch.hits + 1 >= kAnsweringRoundsToMove) {
                    live->displaced = false;
                    live->hits = 0;
                    moveToCable(key, watch.viaInterface + " is back and answering", false);
                } else if (present && wired) {
                    live->hits = watch.hits + 1;
                } else {
                    live->hits = 0;
                }
            } else if (!present) {
                live->displaced = true;
                live->misses = 0;
                leave(key, LegDecline::Leg::cable, "the " + watch.viaInterface + " cable was unplugged");
            } else if (wired) {
                live->misses = 0;
            } else if (watch.misses + 1 < kSilentRoundsToLeave) {
                live->misses = watch.misses + 1;
            } else {
                const int seconds = int((watch.misses + 1) * kRoundSeconds);
                live->displaced = true;
                live->misses = 0;
                leave(key, LegDecline::Leg::cable,
                    "the far computer stopped answering over " + watch.viaInterface + " for "
                        + std::to_string(kSilentRoundsToLeave) + " rounds (about " + std::to_string(seconds)
                        + " seconds)");
            }
            continue;
        }
        // Home on the LAN: onto a cable that answered twice, unless the room's cable is quiet.
        if (auto quiet = cableQuietUntil_.find(watch.device.room);
            quiet != cableQuietUntil_.end() && quiet->second > clock_.uptime()) {
            live->hits = 0;
            continue;
        }
        if (!wired) {
            live->hits = 0;
        } else if (watch.hits + 1 >= kAnsweringRoundsToMove) {
            live->hits = 0;
            moveToCable(key,
                "a cable to " + *watch.peerHost + " has answered " + std::to_string(kAnsweringRoundsToMove)
                    + " rounds in a row (about 10 seconds)",
                false);
        } else {
            live->hits = watch.hits + 1;
        }
    }
}

bool LegFailover::stillOurs(const std::string& key, std::uint64_t gen, const std::string& room,
    const std::string& display, const std::string& what)
{
    const Watch* w = find(key);
    if (!w || w->gen != gen) {
        auto rooms = switchingRooms.get();
        rooms.erase(room);
        switchingRooms.set(rooms);
        log("viewer: LEG SWITCH abandoned for " + display + ": that session ended while the " + what
            + " was being minted");
        return false;
    }
    setSwitching(key, false);
    return true;
}

void LegFailover::leave(const std::string& key, LegDecline::Leg leg, const std::string& why)
{
    const Watch* w = find(key);
    if (!w)
        return;
    setSwitching(key, true);
    log(std::string("viewer: LEG SWITCH leaving ") + LegDecline::word(leg) + " for "
        + DeviceNaming::display(w->device) + ": " + why);
    auto running = runLeave(key, *w, leg);
    (void)running;
}

QCoro::Task<std::optional<LegFailover::LegAnswer>> LegFailover::awaitLegAnswer(
    QCoro::Task<std::optional<QUrl>> asking, std::string key, Watch carried, const char* what)
{
    const std::weak_ptr<int> alive = life_;
    std::optional<QUrl> url = co_await asking;
    if (alive.expired())
        co_return std::nullopt;
    std::string display = DeviceNaming::display(carried.device);
    if (!stillOurs(key, carried.gen, carried.device.room, display, what))
        co_return std::nullopt;
    co_return LegAnswer { find(key), std::move(url), std::move(display) };
}

void LegFailover::settleHome(const std::string& key, Watch& w, const ViewerDevice& device, LegHome home,
    const QUrl& url, const std::string& via, const char* note)
{
    w.home = home;
    w.homeURL = url.toString(QUrl::FullyEncoded).toStdString();
    w.viaInterface = via;
    w.displaced = false;
    w.misses = 0;
    w.hits = 0;
    auto live = liveURL.get();
    live[key] = w.homeURL;
    liveURL.set(live);
    handToSeat(device, w.homeURL);
    auto notes = lastSwitchNote.get();
    notes[device.room] = note;
    lastSwitchNote.set(notes);
}

QCoro::Task<void> LegFailover::runLeave(std::string key, Watch carried, LegDecline::Leg leg)
{
    const auto answer = co_await awaitLegAnswer(services_.connect(carried.device), key, carried, "leg");
    if (!answer)
        co_return;
    Watch* w = answer->watch;
    const std::optional<QUrl>& url = answer->url;
    const std::string& display = answer->display;
    if (!url) {
        w->displaced = false;
        log("viewer: LEG SWITCH FAILED for " + display
            + ": no other leg answered, so the session stays where it is");
        co_return;
    }
    w->hits = 0;
    const std::string text = url->toString(QUrl::FullyEncoded).toStdString();
    auto live = liveURL.get();
    live[key] = text;
    liveURL.set(live);
    handToSeat(carried.device, text);
    log("viewer: LEG SWITCH done for " + display + ": session moved off the " + LegDecline::word(leg)
        + " and is reloading");
}

void LegFailover::evaluateLANReturn(const std::string& key, const Watch& watch)
{
    std::optional<std::string> name = watch.peerHost;
    if (!name) {
        name = services_.lanHostname ? services_.lanHostname(watch.device) : std::nullopt;
        if (!name)
            return;
        if (Watch* live = find(key))
            live->peerHost = name;
        log("viewer: LAN name learned for " + DeviceNaming::display(watch.device) + " (" + *name
            + ") while it rides the " + homeWord(watch.home) + "; probing it for a move home");
    }
    if (services_.watchHost)
        services_.watchHost(*name);
    const bool answered = bestPathFor(name).has_value();
    const auto [h, q] = watch.lanReturn;
    LANReturn::State next;
    bool move = false;
    if (q > 0) {
        next = { 0, q - 1 };
    } else if (answered) {
        move = h + 1 >= kAnsweringRoundsToMove;
        next = { move ? 0 : h + 1, 0 };
    }
    Watch* live = find(key);
    if (!live)
        return;
    live->lanReturn = next;
    if (move)
        moveHome(key,
            *name + " answered on the home network " + std::to_string(kAnsweringRoundsToMove)
                + " rounds in a row");
}

void LegFailover::moveHome(const std::string& key, const std::string& reason)
{
    const Watch* w = find(key);
    if (!w)
        return;
    setSwitching(key, true);
    log("viewer: LEG SWITCH home for " + DeviceNaming::display(w->device) + " (off the " + homeWord(w->home)
        + "): " + reason);
    auto running = runMoveHome(key, *w);
    (void)running;
}

QCoro::Task<void> LegFailover::runMoveHome(std::string key, Watch carried)
{
    const auto answer = co_await awaitLegAnswer(services_.connect(carried.device), key, carried, "home leg");
    if (!answer)
        co_return;
    Watch* w = answer->watch;
    const std::optional<QUrl>& url = answer->url;
    const std::string& display = answer->display;
    const std::string oldHome = homeWord(carried.home);
    if (url && LANReturn::isLocalLeg(*url)) {
        const bool cable = LANReturn::isCableLeg(*url);
        const auto best = bestPathFor(carried.peerHost);
        w->lanReturn = {};
        settleHome(key, *w, carried.device, cable ? LegHome::cable : LegHome::lan, *url,
            best ? best->viaInterface : std::string(),
            cable ? "Moved onto the cable." : "Moved onto your home network.");
        log("viewer: LEG SWITCH done for " + display + ": off the " + oldHome + " and onto the "
            + (cable ? "cable" : "home network") + " (" + legWord(*url) + "), reloading");
        co_return;
    }
    w->lanReturn = { 0, kHeldRounds };
    const std::string word = url ? legWord(*url) : "no answer";
    log("viewer: LEG SWITCH home held for " + display + ": the ladder returned " + word
        + ", so the session stays on the " + oldHome + "; asking again in about a minute");
}

void LegFailover::moveToCable(const std::string& key, const std::string& reason, bool manual)
{
    const Watch* w = find(key);
    if (!w)
        return;
    setSwitching(key, true);
    log("viewer: LEG SWITCH to cable for " + DeviceNaming::display(w->device) + ": " + reason);
    auto running = runMoveToCable(key, *w, manual);
    (void)running;
}

QCoro::Task<void> LegFailover::runMoveToCable(std::string key, Watch carried, bool manual)
{
    const auto answer
        = co_await awaitLegAnswer(services_.cableLeg(carried.device), key, carried, "cable leg");
    if (!answer)
        co_return;
    Watch* w = answer->watch;
    const std::optional<QUrl>& url = answer->url;
    const std::string& display = answer->display;
    if (url && isCableURL(*url)) {
        const auto best = bestPathFor(carried.peerHost);
        const std::string via = best ? best->viaInterface : carried.viaInterface;
        settleHome(key, *w, carried.device, LegHome::cable, *url, via, "Moved onto the cable.");
        log("viewer: LEG SWITCH done for " + display + ": session is on the cable (via " + via
            + ") and is reloading");
        co_return;
    }
    if (carried.home == LegHome::cable)
        w->displaced = true;
    w->hits = 0;
    const std::string word = url ? legWord(*url) : "no answer";
    auto notes = lastSwitchNote.get();
    notes[carried.device.room] = "No cable path answered just now (the ladder returned " + word + ").";
    lastSwitchNote.set(notes);
    log("viewer: LEG SWITCH held for " + display + ": the ladder did not return a cable leg (" + word + ")"
        + (manual ? "; asked from the session bar" : ""));
}

void LegFailover::switchToCableNow(const std::string& room)
{
    const auto key = watchID(room);
    const Watch* w = key ? find(*key) : nullptr;
    if (!w || w->switching)
        return;
    log("viewer: LEG SWITCH requested by the person for " + DeviceNaming::display(w->device) + " (home "
        + homeWord(w->home) + "); re-running the ladder");
    moveToCable(*key, "requested from the session bar", true);
}

bool LegFailover::canOfferCable(const std::string& room) const
{
    const auto key = watchID(room);
    const Watch* w = key ? find(*key) : nullptr;
    return w && w->home != LegHome::cable && !w->switching;
}

bool LegFailover::wiredAnswering(const std::string& room) const
{
    const auto key = watchID(room);
    const Watch* w = key ? find(*key) : nullptr;
    if (!w || !w->peerHost)
        return false;
    const auto best = bestPathFor(w->peerHost);
    return best && best->medium == PathMedium::wired;
}

std::string LegFailover::url(const std::string& deviceId, const std::string& opened) const
{
    auto it = liveURL->find(deviceId);
    return it == liveURL->end() ? opened : it->second;
}

void LegFailover::handToSeat(const ViewerDevice& device, const std::string& url)
{
    const auto creds = services_.seatCreds ? services_.seatCreds(url) : std::nullopt;
    if (!creds)
        return;
    center_.post(kSeatAdoptCreds, device.deviceId,
        nlohmann::json {
            { "ws", creds->ws }, { "token", creds->token }, { "leg", creds->leg }, { "legSwitch", true } });
}

std::optional<std::string> LegFailover::matchByName(const std::string& name) const
{
    for (const auto& [key, w] : watches_)
        if (DeviceNaming::display(w.device) == name)
            return key;
    return std::nullopt;
}

std::optional<std::string> LegFailover::sessionOfNotice(const viewer::Notification& notice) const
{
    if (auto id = json_fields::stringField(notice.userInfo, "deviceId"); id && find(*id))
        return id;
    return notice.object ? matchByName(*notice.object) : std::nullopt;
}

void LegFailover::onNeverConnected(const viewer::Notification& notice)
{
    if (!notice.object)
        return;
    const std::string& name = *notice.object;
    const auto key = sessionOfNotice(notice);
    if (!key) {
        log("viewer: never-connected report for " + name + " matches no watched session; nothing to move");
        return;
    }
    const Watch& w = *find(*key);
    if (w.home == LegHome::lan || w.home == LegHome::relay) {
        log(std::string("viewer: never-connected on the ") + (w.home == LegHome::relay ? "relay" : "lan")
            + " leg for " + name + "; no automatic move from that leg (the window's Reconnect re-ladders)");
        return;
    }
    const LegDecline::Leg leg = w.home == LegHome::cable ? LegDecline::Leg::cable : LegDecline::Leg::rail;
    const std::string word = LegDecline::word(leg);
    const auto outcome = LegDecline::SessionOutcome::neverConnected;
    const std::string room = w.device.room;
    if (LegDecline::shouldRemember(leg, outcome)) {
        if (leg == LegDecline::Leg::cable && services_.noteCableNeverConnected)
            services_.noteCableNeverConnected(room);
        if (leg == LegDecline::Leg::rail && services_.noteRailNeverConnected)
            services_.noteRailNeverConnected(room);
    }
    const auto soFar = declinedLegs(room);
    if (LegDecline::shouldMove(leg, outcome, soFar)) {
        declinedLegs_[room] = LegDecline::declined(leg, outcome, soFar);
        log(LegDecline::moveLog(leg, name));
        leave(*key, leg,
            "the " + word + " leg never connected in 12 s (its mint answered, its media never did); the "
                + word + " is skipped for this room for 30 minutes");
        return;
    }
    log("viewer: " + word + " never connected for " + name
        + " and has already been declined this connect; leaving the session where it is");
}

void LegFailover::onNoPublisher(const viewer::Notification& notice)
{
    if (!notice.object)
        return;
    const std::string& name = *notice.object;
    const auto key = sessionOfNotice(notice);
    const Watch* w = key ? find(*key) : nullptr;
    if (!w || w->home != LegHome::cable || w->switching) {
        log("viewer: no-publisher report for " + name + " is not a watched cable session; nothing to move");
        return;
    }
    double quiet = kDefaultQuietSeconds;
    // A day at most: the seat's number is not trusted to push the deadline out of range.
    if (auto q = json_fields::numberField(notice.userInfo, "quiet"); q && *q >= 0)
        quiet = std::min(*q, 86400.0);
    cableQuietUntil_[w->device.room] = clock_.uptime() + quiet;
    if (services_.quietCable)
        services_.quietCable(w->device.room, quiet);
    leave(*key, LegDecline::Leg::cable,
        "the cable room has nobody publishing in it (no screen track); the cable is offered again in "
            + std::to_string((long long)quiet) + "s");
}

} // namespace kovra
