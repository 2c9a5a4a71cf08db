// The host keeping itself well: its addresses and the drift of the LAN address under the running
// server, the host gateway and path monitor, the heal watchdog, the relay park and battery
// dormancy, the remote nudge verbs and going away.
#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "app/host/lan_addresses.h"
#include "app/host/open_seats.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/app_relaunch.h"
#include "app/shell/speed_clock.h"
#include "engine/admission/mac_seat_registry.h"
#include "platform/input_state.h"
#include "platform/path_monitor.h"
#include "platform/power_events.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QSysInfo>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <utility>

namespace kovra {

namespace {

double healUptimeSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double healSecondsOn(std::optional<std::chrono::steady_clock::time_point> at)
{
    return at ? std::chrono::duration<double>(at->time_since_epoch()).count() : kHealNever;
}

} // namespace

// ---- addresses

void HostController::refreshIPs()
{
    if (services_.heroShotActive) {
        setLanIP("192.168.1.20");
        tailscaleIP_.reset();
        return;
    }
    if (services_.loopbackOnly) {
        // One machine: the LAN leg's address is loopback and never drifts.
        localLANIPs_ = { "127.0.0.1" };
        tailscaleIP_.reset();
        if (lanIP_ != "127.0.0.1")
            setLanIP("127.0.0.1");
        return;
    }
    const auto interfaces = services_.interfaces ? services_.interfaces() : ipv4Interfaces();
    // Unreadable changes nothing; an empty list is a machine without a LAN address.
    if (!interfaces)
        return;
    const LanAddressChoice choice = chooseLanAddresses(*interfaces);
    localLANIPs_ = choice.lanIPs;
    tailscaleIP_ = choice.overlayIP;
    if (choice.lanIP() != lanIP_)
        setLanIP(choice.lanIP());
    if (!tailscaleIP_ && services_.relayEndpoint.empty() && mode_ == NetMode::tailscale)
        setMode(NetMode::wifi);
}

void HostController::checkForIPDrift()
{
    const auto sinceLastHeal = [this] {
        return everHealedIP_
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - lastIPHeal_).count()
            : 1e9;
    };
    if (!serverNodeIP_) {
        // No server on a LAN address: the LAN return brings the LAN side up once one appears.
        refreshIPs();
        LanReturnGate::Facts gate;
        gate.lanEnabled = lanEnabled_;
        gate.lanIP = lanIP_;
        gate.lanLegPresent = lanSurfacesUpOn_ && lanIP_ && *lanSurfacesUpOn_ == *lanIP_;
        gate.started = healWatchdogRunning();
        gate.restarting = isRestarting_;
        gate.secondsSinceLastHeal = sinceLastHeal();
        const LanReturnGate::Move step = LanReturnGate::step(gate);
        if (!step.bringUpOn)
            return;
        lastIPHeal_ = std::chrono::steady_clock::now();
        everHealedIP_ = true;
        log("lan-return: a LAN address (" + *step.bringUpOn
            + ") is back and no LAN server was launched → bringing the LAN leg up (relay leg untouched)");
        bringUpLANLeg(*step.bringUpOn, "LAN address returned");
        return;
    }
    const std::string node = *serverNodeIP_;
    refreshIPs();
    IpDriftFacts facts;
    facts.nodeIP = node;
    facts.lanIP = lanIP_;
    facts.localLANIPs = localLANIPs_;
    facts.secondsSinceLastHeal = sinceLastHeal();
    facts.secondsWithoutLanIP = lanGoneSince_
        ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *lanGoneSince_).count()
        : 0;
    const IpDriftVerdict verdict = checkIpDrift(facts);
    if (verdict.takeLanDown) {
        takeLanDown(node);
        return;
    }
    if (!verdict.restartLan)
        return;
    lastIPHeal_ = std::chrono::steady_clock::now();
    everHealedIP_ = true;
    setStatus("Reconnecting · IP changed to " + *lanIP_);
    pairingID_ = QUuid::createUuid();
    publishLanHint();
    log("ip-drift: " + node + " → " + *lanIP_ + (verdict.nodeVanished ? " (node-ip vanished)" : "")
        + " → restartLAN");
    restartLAN();
}

void HostController::bringUpLANLeg(const std::string& address, const std::string& reason)
{
    if (!beginRestartGuard("bringUpLANLeg: " + reason))
        return;
    lanSurfacesUpOn_ = address;
    publishLanHint();
    startWebViewer();
    pairingID_ = QUuid::createUuid();
    if (onDemandMode()) {
        log("lan-return: lazy local server — discovery and the web viewer are up on " + address
            + "; the server spawns on the first local viewer");
        isRestarting_ = false;
        return;
    }
    startServer();
    auto task = bringUpLanLegTask(address, reason);
    (void)task;
}

QCoro::Task<> HostController::bringUpLanLegTask(std::string address, std::string reason)
{
    QPointer<HostController> self(this);
    co_await waitForServerToListen(services_.timings.serverSettle);
    if (!self)
        co_return;
    if (!server_) {
        log("lan-return: no LAN server after the spawn (" + status_ + "); nothing to join");
        isRestarting_ = false;
        co_return;
    }
    if (publisher_) {
        isRestarting_ = false;
        co_return;
    }
    auto failure = std::make_shared<std::string>();
    auto joining = joinLanLeg(relayPublisher_, failure);
    std::shared_ptr<HostLeg> lan = co_await joining;
    if (!self) {
        if (lan)
            co_await lan->shutdown();
        co_return;
    }
    if (!lan) {
        // No publisher: the heal watchdog's missing-LAN-leg repair takes over (also when no other
        // leg publishes, as after a failed start).
        lanStartFailed_ = true;
        log("lan-return: LAN leg failed to come up on " + address + ": "
            + (failure->empty() ? std::string("the LAN leg did not join") : *failure)
            + " — the lan-missing heal will restart");
        isRestarting_ = false;
        co_return;
    }
    adoptLanLeg(std::move(lan));
    SpeedClock::markOnce("lan-returned", "LAN leg rejoined after its address came back");
    log("lan-return: LAN leg is back on " + address + " (" + reason + "); the relay leg was not touched");
    isRestarting_ = false;
}

void HostController::takeLanDown(const std::string& node)
{
    // Another leg taking its frames from the LAN leg's capture keeps the LAN side as it is.
    if (const int sharing = legsSharingLanCapture(); sharing > 0) {
        if (!std::exchange(lanDownKeptLogged_, true))
            log("lan-gone: no LAN address left, LAN side kept — " + std::to_string(sharing)
                + " leg(s) share its capture");
        return;
    }
    if (!beginRestartGuard("lan-gone: no LAN address left (node-ip " + node
            + " vanished) → LAN leg and server down, other legs untouched"))
        return;
    // The heal clock is left alone: the absence already waited, and a returning address comes up
    // at once.
    lanDownKeptLogged_ = false;
    auto task = takeLanDownTask();
    (void)task;
}

QCoro::Task<> HostController::takeLanDownTask()
{
    QPointer<HostController> self(this);
    lanSurfacesUpOn_.reset();
    if (std::shared_ptr<HostLeg> lan = std::exchange(publisher_, nullptr)) {
        std::function<QCoro::Task<>()> leave = [lan]() -> QCoro::Task<> { return lan->shutdown(); };
        auto bounded = runBounded(services_.timings.teardownBound, std::move(leave));
        co_await bounded;
        if (!self)
            co_return;
    }
    co_await stopServerAwaiting();
    if (!self)
        co_return;
    retallyViewers();
    setPublishing(relayPublisher_ != nullptr || cablePublisher_ != nullptr);
    setStatus(
        publishing_ ? "Publishing · " + legsText(false) : std::string("Ready · waiting for a LAN address"));
    applyStandby();
    isRestarting_ = false;
}

std::string HostController::legsText(bool withLan) const
{
    std::string legs;
    const auto add = [&](const char* name) { legs += (legs.empty() ? "" : " + ") + std::string(name); };
    if (withLan && publisher_)
        add("Wi-Fi");
    if (cablePublisher_)
        add("Cable");
    if (relayPublisher_)
        add("Rozeruva");
    return legs;
}

LanLegRepairPolicy::Facts HostController::lanRepairFacts() const
{
    // Each viewer as its leg's prefix and its identity, so one viewer taking another's place is a
    // change too; a leg that cannot name its viewers writes its place in the leg's count instead.
    std::vector<std::string> viewers;
    const std::pair<const std::shared_ptr<HostLeg>*, const char*> legs[]
        = { { &publisher_, "lan:" }, { &cablePublisher_, "cable:" }, { &relayPublisher_, "relay:" } };
    for (const auto& [leg, prefix] : legs) {
        if (!*leg)
            continue;
        if (const auto ids = (*leg)->viewerIds(); !ids.empty()) {
            for (const std::string& id : ids)
                viewers.push_back(prefix + id);
            continue;
        }
        const auto it = viewersByLeg_.find((*leg)->tallyKey);
        int count = it != viewersByLeg_.end() ? it->second : 0;
        if (count == 0 && (*leg)->health().hasViewers)
            count = 1; // the leg knows of a viewer its count has not reached yet
        for (int i = 1; i <= count; ++i)
            viewers.push_back(prefix + std::to_string(i));
    }
    const bool chroma444 = publisher_ && publisher_->health().chroma444;
    return LanLegRepairPolicy::Facts(lanIP_, chroma444, std::move(viewers));
}

std::vector<std::string> HostController::otherLegViewers() const
{
    std::vector<std::string> others;
    for (const std::string& viewer : lanRepairFacts().viewers)
        if (viewer.rfind("lan:", 0) != 0)
            others.push_back(viewer);
    return others;
}

void HostController::restartLAN()
{
    if (!publisher_ || (!relayPublisher_ && !cablePublisher_)) {
        log("restartLAN: no relay or cable leg to protect → full restart");
        restart();
        return;
    }
    if (!beginRestartGuard("restartLAN: relaunch server on new node-ip, keep relay leg + capture"))
        return;
    lanRepair_ = LanLegRepairPolicy::noteRepair(lanRepair_, lanRepairFacts(), healUptimeSeconds());
    auto task = restartLanTask();
    (void)task;
}

QCoro::Task<> HostController::restartLanTask()
{
    QPointer<HostController> self(this);
    const std::shared_ptr<HostLeg> leg = publisher_;
    co_await stopServerAwaiting();
    if (!self)
        co_return;
    startServer();
    pairingID_ = QUuid::createUuid();
    co_await QCoro::sleepFor(services_.timings.lazyStartWait);
    if (!self)
        co_return;
    // The LAN leg moves onto the relaunched server in place, bounded: its capture, which the
    // other legs share, keeps running, and the leg stays whatever the move's outcome.
    const std::string identity = "mac-host-" + services_.deviceId;
    std::string token = DevToken::mint(identity, room_, LanAuth::kApiKey,
        LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log), 24, PublishRight::anything);
    installJoinNudge(room_);
    std::function<QCoro::Task<>()> body = [leg, url = lanURL(), token = std::move(token)]() -> QCoro::Task<> {
        return [](std::shared_ptr<HostLeg> leg, std::string url, std::string token) -> QCoro::Task<> {
            if (!leg)
                co_return;
            try {
                co_await leg->reconnectRoom(std::move(url), std::move(token));
            } catch (const std::exception&) {
                // The health read below decides what follows.
            }
        }(leg, url, token);
    };
    auto bounded = runBounded(std::chrono::seconds(6), std::move(body));
    co_await bounded;
    if (!self)
        co_return;
    co_await QCoro::sleepFor(services_.timings.lanReconnectSettle);
    if (!self)
        co_return;
    if (publisher_ && publisher_->health().healthy) {
        setStatus("Publishing · " + legsText(true));
        isRestarting_ = false;
        std::string others = legsText(false);
        for (size_t at = others.find(" + "); at != std::string::npos; at = others.find(" + "))
            others.replace(at, 3, ", ");
        log("restartLAN: LAN leg reconnected (other legs untouched: " + others + ")");
        co_return;
    }
    const auto failure = LanLegRepairPolicy::onReconnectFailed(otherLegViewers());
    isRestarting_ = false;
    if (!failure.park) {
        log("restartLAN: LAN reconnect failed/timeout → full restart (" + failure.reason + ")");
        restart();
        co_return;
    }
    setStatus("Publishing · " + legsText(false));
    log("restartLAN: LAN reconnect did not complete → Wi-Fi leg parked, no full restart (" + failure.reason
        + ")");
}

void HostController::startWebViewer()
{
    if (!webViewer_) {
        WebViewerServer::Services gateway;
        // "/showing?release=1": an idle window here onto the asking Mac closes, read against this
        // machine's own input clock (negative when unreadable, which keeps every window).
        gateway.releaseAbandoned
            = [](const std::string& device, std::optional<double> macIdle, const std::string& asker) {
                  return OpenSeats::shared().releaseAbandoned(device, macIdle, asker);
              };
        gateway.idleSeconds = [] { return platform::secondsSinceUserInput().value_or(-1.0); };
        // One machine: nothing is announced on the network.
        if (services_.loopbackOnly) {
            gateway.loopbackOnly = true;
            gateway.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
            // The LAN viewers are on this machine: loopback is the subnet tokens are minted for.
            gateway.interfaces = [] {
                return std::vector<LocalInterface> { { "lo", "Loopback", platform::InterfaceMedium::wired,
                    0x7F000001u, 0xFF000000u } };
            };
        }
        // LAN and cable viewers share seat identities: each mint carries its requester's seat tag.
        gateway.noteMint = [](const std::string& identity, const std::string& requester) {
            const double now
                = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            return MacSeatRegistry::shared().noteMint(identity, requester, now);
        };
        webViewer_ = std::make_unique<WebViewerServer>(services_.gatewayPort, room_, std::move(gateway));
    }
    webViewer_->localServerPort = services_.serverPort;
    QPointer<HostController> self(this);
    webViewer_->onLocalViewerSignal = [self](const std::string& reason) {
        if (self)
            self->ensureLocalServerRunning(reason);
    };
    webViewer_->cableServerPort = services_.cablePort;
    webViewer_->cableServerPortForProbe = services_.cablePort;
    webViewer_->onCableViewerSignal = [self](const std::string& localCableIP) {
        if (self)
            self->ensureCableLeg(localCableIP);
    };
    webViewer_->lanLegServable = [self]() -> QCoro::Task<std::pair<bool, std::string>> {
        if (!self)
            co_return std::pair<bool, std::string> { false, "host controller gone" };
        LanServableFacts facts;
        facts.lanEnabled = self->lanEnabled_;
        facts.hasLanIP = self->lanIP_.has_value();
        facts.onDemandServer = self->onDemandMode();
        facts.serverRunning = self->serverNodeIP_ && self->server_ && self->server_->running();
        co_return lanLegServable(facts);
    };
    webViewer_->onPinWanted = [self](bool renewed) {
        if (self)
            self->showWebPin(renewed);
    };
    // A pause of PIN tries is shown where the PIN is, with its time left and the way to lift it.
    webViewer_->onPinPaused = [self](std::chrono::seconds) {
        if (!self)
            return;
        Q_EMIT self->stateChanged();
        self->showWebPin(false);
    };
    webViewer_->start(lanIP_);
    // Offered only where it answers: on loopback alone, this computer's own browser is all that
    // reaches the page; otherwise the name the local network resolves.
    std::string name = QSysInfo::machineHostName().toStdString();
    std::replace(name.begin(), name.end(), ' ', '-');
    webURL_ = services_.loopbackOnly ? "http://127.0.0.1:" + std::to_string(services_.gatewayPort)
                                     : "http://" + (name.empty() ? std::string("kovra") : name) + ".local:"
            + std::to_string(services_.gatewayPort);
    webPIN_ = webViewer_->pin();
    Q_EMIT stateChanged();
}

void HostController::showWebPin(bool renewed)
{
    if (!webViewer_ || !webURL_)
        return;
    webPIN_ = webViewer_->pin();
    if (renewed)
        Q_EMIT stateChanged();
    if (!services_.hooks.showWebPin)
        return;
    WebPinShown shown;
    shown.pin = *webPIN_;
    shown.link = *webURL_ + "/?pin=" + shown.pin;
    // The LAN address only where it is another way in: on loopback alone it is the link itself.
    if (lanIP_) {
        const std::string lan
            = "http://" + *lanIP_ + ":" + std::to_string(services_.gatewayPort) + "/?pin=" + shown.pin;
        if (lan != shown.link)
            shown.lanLink = lan;
    }
    shown.renewed = renewed;
    if (const auto pause = webPinPause())
        shown.pausedSeconds = int(pause->count());
    QPointer<HostController> self(this);
    shown.renew = [self] {
        if (self)
            self->renewWebPin();
    };
    services_.hooks.showWebPin(shown);
}

std::optional<std::chrono::seconds> HostController::webPinPause() const
{
    return webViewer_ ? webViewer_->pinPauseLeft() : std::nullopt;
}

void HostController::renewWebPin()
{
    if (!webViewer_)
        return;
    webViewer_->renewPin();
    webPIN_ = webViewer_->pin();
    Q_EMIT stateChanged();
    showWebPin(false);
}

void HostController::startPathMonitor(std::unique_ptr<platform::PathMonitor> monitor)
{
    if (pathMonitor_)
        pathMonitor_->cancel();
    pathMonitor_ = monitor ? std::move(monitor) : platform::createLinuxPathMonitor();
    QPointer<HostController> self(this);
    // No debounce: the drift check's own 15 s spacing bounds the work.
    pathMonitor_->start([self](const platform::NetworkPath&) {
        if (self)
            QMetaObject::invokeMethod(
                self, platform::handedOver([self] { self->checkForIPDrift(); }), Qt::QueuedConnection);
    });
}

// ---- the heal watchdog

void HostController::startHealWatchdog()
{
    stopHealWatchdog();
    healWatchdog_ = new QTimer(this);
    connect(healWatchdog_, &QTimer::timeout, this, &HostController::healTickNow);
    healWatchdog_->start(services_.timings.healTick);
}

void HostController::stopHealWatchdog()
{
    if (healWatchdog_) {
        healWatchdog_->stop();
        healWatchdog_->deleteLater();
    }
    healWatchdog_ = nullptr;
}

void HostController::healTickNow()
{
    if (auto reason = services_.yieldReason ? services_.yieldReason() : std::nullopt; reason != glideYield_) {
        glideYield_ = std::move(reason);
        Q_EMIT stateChanged();
    }
    checkForIPDrift();
    const auto legFacts = [](const std::shared_ptr<HostLeg>& leg) {
        HealLegFacts f;
        if (!leg)
            return f;
        const LegHealth h = leg->health();
        f = { true, h.dropped, h.stalled, h.healthy, h.permissionDenied, h.hasViewers };
        return f;
    };
    HealFacts facts;
    facts.now = healUptimeSeconds();
    facts.hasLanIP = lanIP_.has_value();
    facts.lastLanHintAt = healSecondsOn(lastLanHintAt_);
    facts.serverLaunched = serverNodeIP_.has_value();
    facts.serverExists = server_ != nullptr;
    facts.serverRunning = server_ && server_->running();
    facts.isRestarting = isRestarting_;
    facts.startJoining = startJoining_;
    facts.lanStartFailed = lanStartFailed_;
    facts.publishing = publishing_;
    facts.viewers = viewers_;
    facts.lan = legFacts(publisher_);
    facts.cable = legFacts(cablePublisher_);
    facts.relayHasViewers = legFacts(relayPublisher_).hasViewers;
    if (publisher_) {
        const LegHealth lan = publisher_->health();
        facts.captureStalled = lan.captureStalled;
        facts.firstFrameStalled = lan.firstFrameStalled;
        facts.frameCount = lan.frameCount;
    }
    facts.statusShowsCapture = status_.rfind("Screen capture", 0) == 0;
    facts.lanPresenceLost = lanPresenceLost_;
    facts.portHolder = [port = services_.serverPort] { return portHolder(port); };
    facts.serverPort = services_.serverPort;
    facts.otherLegViewers = otherLegViewers();
    facts.onLanStall = [this, now = facts.now] {
        const auto decision = LanLegRepairPolicy::onStall(lanRepair_, lanRepairFacts(), now);
        lanRepair_.holding = !decision.repair;
        return LanStallAnswer { !decision.repair, decision.reason, decision.until };
    };

    const HealTick tick = healTick(facts, healState_);
    if (tick.publishLanHint)
        publishLanHint();
    for (const std::string& line : tick.lines)
        log(line);
    if (tick.status)
        setStatus(*tick.status);
    if (tick.reconcileViewers) {
        localViewers_ = 0;
        relayViewers_ = 0;
        setViewers(0);
    }
    if (tick.probeLanPresence) {
        if (services_.hooks.probeLanPresence)
            services_.hooks.probeLanPresence();
        else
            probeLanPresence();
    }
    if (tick.clearPresenceLost)
        lanPresenceLost_ = false;
    if (tick.repair == HealRepair::fullRestart)
        restart();
    else if (tick.repair == HealRepair::restartLan)
        restartLAN();
    if (tick.healCable)
        healCablePublisher(*tick.healCable);
    if (tick.cableLive)
        setCableLive(*tick.cableLive);
    if (!tick.toRelayStep)
        return;
    relayParkTick();
    RelayHealFacts relay;
    relay.now = facts.now;
    relay.endpointEmpty = services_.relayEndpoint.empty();
    relay.parked = relayParkState_.parked;
    relay.isRestarting = isRestarting_;
    if (relayAttemptStarted_)
        relay.attemptStartedAt = healSecondsOn(relayAttemptStarted_);
    relay.relay = legFacts(relayPublisher_);
    const RelayHealVerdict verdict = relayHealStep(relay, healState_);
    if (verdict.line)
        log(*verdict.line);
    if (verdict.republish)
        republishRelay();
}

void HostController::probeLanPresence()
{
    const auto now = std::chrono::steady_clock::now();
    if ((lastPresenceProbe_ && now - *lastPresenceProbe_ <= std::chrono::seconds(60)) || !publisher_
        || publisher_->health().dropped || !publishing_)
        return;
    lastPresenceProbe_ = now;
    const std::string room = "kovra-" + services_.deviceId;
    const std::string identity = "mac-host-" + services_.deviceId;
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/twirp/zadivur.RoomService/ListParticipants")
                 .arg(services_.serverPort)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization",
        QByteArray::fromStdString("Bearer "
            + DevToken::mintAdmin(room, LanAuth::kApiKey,
                LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log), 5)));
    request.setTransferTimeout(5000);
    const QByteArray body = QByteArray::fromStdString(nlohmann::json { { "room", room } }.dump());
    QPointer<HostController> self(this);
    auto task = [](QPointer<HostController> self, QNetworkRequest request, QByteArray body, std::string room,
                    std::string identity) -> QCoro::Task<> {
        const CloudReply reply = co_await sendCloudRequest(request, body);
        if (!self)
            co_return;
        const int status = reply.status < 0 ? 0 : reply.status;
        const bool missing = lanPresenceMissing(status, reply.body.toStdString(), identity);
        if (missing && !self->lanPresenceLost_)
            self->log("presence: server says " + identity + " is NOT in " + room + " (HTTP "
                + std::to_string(status) + ") while the SDK claims connected — flagging for heal");
        self->lanPresenceLost_ = missing;
    }(self, request, body, room, identity);
    (void)task;
}

// ---- relay park and battery dormancy

double HostController::uptimeNow() const
{
    return services_.uptime ? services_.uptime() : healUptimeSeconds();
}

void HostController::dropWakeLine()
{
    if (!relayWake_)
        return;
    relayWake_->onWake = nullptr;
    relayWake_->onHealthChanged = nullptr;
    relayWake_->stop();
    relayWake_->deleteLater();
    relayWake_ = nullptr;
}

void HostController::relayWoken()
{
    const double now = uptimeNow();
    if (!RelayParkPolicy::onWake(relayParkState_, now))
        return;
    RelayParkPolicy::noteUnpark(relayParkState_, now);
    if (isRestarting_)
        return;
    healState_.lastRelayHeal = now;
    log("relay-park: rejoining the Rozeruva leg (a viewer asked for this computer)");
    republishRelay();
}

void HostController::relayParkTick()
{
    batteryDormancyTick();
    RelayParkPolicy::Facts facts;
    facts.now = uptimeNow();
    facts.wakeLineWanted = !services_.relayEndpoint.empty()
        && (services_.defaults.boolValue("parkIdleRelay") || batteryDormant_);
    if (facts.wakeLineWanted && !relayWake_) {
        relayWake_ = new RelayWakeSocket(room_, services_.wakeLineTimings);
        relayWake_->setParent(this);
        QPointer<HostController> self(this);
        relayWake_->onWake = [self](bool /*replay*/) {
            if (self)
                self->relayWoken();
        };
        // The line's own callback may not drop the line under itself: the tick runs queued.
        relayWake_->onHealthChanged = [self](bool healthy) {
            if (!self || healthy || !self->relayParkState_.parked)
                return;
            QMetaObject::invokeMethod(
                self.data(), platform::handedOver([self] { self->relayParkTick(); }), Qt::QueuedConnection);
        };
        relayWake_->start();
    }
    // An open line with no pong yet counts as down, so a leg never parks on a line that is not there.
    facts.wakeLineHealthy = relayWake_ && relayWake_->healthy();
    const LegHealth relay = relayPublisher_ ? relayPublisher_->health() : LegHealth {};
    facts.legHealthy = relayPublisher_ && !relay.dropped && !relay.stalled && !relay.permissionDenied;
    facts.relayViewers = relayViewers_;
    facts.recentAttempt = relayAttemptStarted_
        && std::chrono::steady_clock::now() - *relayAttemptStarted_ < std::chrono::seconds(30);
    const RelayParkPolicy::Action action = RelayParkPolicy::decide(facts, relayParkState_);
    if (action.kind == RelayParkPolicy::ActionKind::park && !isRestarting_ && relayPublisher_) {
        relayParkState_.parked = true;
        auto leg = std::exchange(relayPublisher_, nullptr);
        log("relay-park: parking the Rozeruva leg (" + action.reason
            + "); a viewer's token request wakes it");
        std::function<QCoro::Task<>()> body = [leg]() -> QCoro::Task<> { return leg->shutdown(); };
        auto task = runBounded(std::chrono::seconds(4), std::move(body));
        (void)task;
    } else if (action.kind == RelayParkPolicy::ActionKind::unpark && relayParkState_.parked) {
        RelayParkPolicy::noteUnpark(relayParkState_, facts.now);
        if (!isRestarting_) {
            healState_.lastRelayHeal = facts.now;
            log("relay-park: rejoining the Rozeruva leg (" + action.reason + ")");
            republishRelay();
        }
    }
    if (!facts.wakeLineWanted && !relayParkState_.parked)
        dropWakeLine();
}

void HostController::batteryDormancyTick()
{
    const bool was = batteryDormant_;
    const bool switchedOn
        = !services_.defaults.contains("batteryDormancy") || services_.defaults.boolValue("batteryDormancy");
    platform::PowerSource source = platform::PowerSource::unknown;
    const auto simulated = services_.defaults.string("batteryDormancySimulatedPower");
    if (simulated == "battery")
        source = platform::PowerSource::battery;
    else if (simulated == "charger")
        source = platform::PowerSource::charger;
    else if (services_.power)
        source = services_.power->batteryState().providing;
    batteryDormant_ = switchedOn && source == platform::PowerSource::battery;
    if (batteryDormant_ != was)
        log(batteryDormant_ ? "battery-dormancy: on battery, going dormant with no viewers"
                            : "battery-dormancy: off battery, waking");
    DormancyFacts facts;
    facts.dormant = batteryDormant_;
    facts.isRestarting = isRestarting_;
    facts.otherLegSharesCapture = legsSharingLanCapture() > 0;
    facts.localViewers = localViewers_;
    facts.serverRunning = server_ && server_->running();
    facts.recentLanViewer = lastLocalViewerSignal_
        && std::chrono::steady_clock::now() - *lastLocalViewerSignal_ < std::chrono::seconds(120);
    facts.relayEndpointEmpty = services_.relayEndpoint.empty();
    facts.relayParked = relayParkState_.parked;
    facts.serverStoppedByDormancy = serverStoppedByDormancy_;
    switch (dormancyStep(facts)) {
    case DormancyStep::none:
        break;
    case DormancyStep::stopServer: {
        serverStoppedByDormancy_ = true;
        log("battery-dormancy: stopping the local server, the wake line stays up");
        if (lazyIdleTimer_)
            lazyIdleTimer_->deleteLater();
        lazyIdleTimer_ = nullptr;
        auto task = [](QPointer<HostController> self) -> QCoro::Task<> {
            if (auto lan = std::exchange(self->publisher_, nullptr))
                co_await lan->shutdown();
            if (!self)
                co_return;
            co_await self->stopServerAwaiting();
            if (!self)
                co_return;
            self->setPublishing(self->relayPublisher_ != nullptr);
            if (!self->publishing_)
                self->setStatus("Ready · resting on battery");
            self->applyStandby();
        }(QPointer<HostController>(this));
        (void)task;
        break;
    }
    case DormancyStep::startServer:
        log("battery-dormancy: on the charger, starting the local server");
        ensureLocalServerRunning("back on the charger");
        serverStoppedByDormancy_ = false;
        break;
    case DormancyStep::clearFlag:
        serverStoppedByDormancy_ = false;
        break;
    }
}

// ---- remote nudges

std::pair<bool, std::string> HostController::performNudge(const std::string& action)
{
    const std::string& version = services_.version;
    log("nudge: executing " + action);
    const auto word = [](bool value) { return std::string(value ? "true" : "false"); };
    if (action == "ping")
        return { true,
            "pong v" + version + " publishing=" + word(publishing_) + " viewers=" + std::to_string(viewers_)
                + " screenOK=" + word(screenOK_) };
    // One viewer's deaf rejoin asks for this; restarting the legs would cut every other viewer too.
    if (action == "restart-capture" && viewers_ > 1)
        return { false,
            "restart-capture refused: " + std::to_string(viewers_)
                + " viewers are live (restart-server restarts all)" };
    if (action == "restart-capture" || action == "restart-server") {
        restart();
        return { true, "restart initiated (server + capture + both legs)" };
    }
    if (action == "restart-app") {
        const auto relaunch = services_.hooks.relaunchApp
            ? services_.hooks.relaunchApp
            : std::function<bool(const std::string&)>(AppRelaunch::relaunch);
        relaunch("remote restart-app nudge");
        return { true, "relaunching v" + version };
    }
    if (action == "re-register") {
        if (services_.hooks.registerDevice)
            services_.hooks.registerDevice();
        publishLanHint();
        return { true, "re-registered + lan hint refreshed" };
    }
    if (action == "upload-diag") {
        autoSendDiagnostics("nudge");
        return { true, "diagnostics upload started" };
    }
    if (action == "wake-display") {
        wakeDisplay();
        return { true, "screen woken; the screen saver is held off for 60s" };
    }
    if (action == "update-now") {
        if (services_.hooks.checkForUpdateNow)
            services_.hooks.checkForUpdateNow();
        return { true, "update check started (v" + version + " → feed); installs per policy" };
    }
    return { false, "action not supported by host v" + version };
}

void HostController::resetPairing()
{
    LanAuth::rotate(services_.defaults, LanAuth::mirrorFile(), services_.log);
    pairingID_ = QUuid::createUuid();
    Q_EMIT stateChanged();
    // A media server that is up holds the old secret, so a device paired before could still mint
    // its own way in: it is relaunched on the new one even while no leg publishes (a start still
    // joining, a LAN leg that failed to join).
    const auto up = [](const std::unique_ptr<LocalServerProcess>& server) { return server && server->running(); };
    if ((publishing_ || up(server_) || up(cableServer_)) && beginRestartGuard("restart")) {
        relayParkState_ = {};
        auto task = restartTask(cableNodeIP_);
        (void)task; // the guard's flag tells when it ended
    }
}

void HostController::startNudgeLaneWatchdog()
{
    if (nudgeLaneWatchdog_)
        nudgeLaneWatchdog_->deleteLater();
    nudgeLaneWatchdog_ = new QTimer(this);
    connect(nudgeLaneWatchdog_, &QTimer::timeout, this, &HostController::nudgeLaneTick);
    nudgeLaneWatchdog_->start(services_.timings.nudgeLaneTick);
}

void HostController::startDeviceRegistration()
{
    if (services_.hooks.registerDevice)
        services_.hooks.registerDevice();
    if (registerTimer_)
        return;
    registerTimer_ = new QTimer(this);
    connect(registerTimer_, &QTimer::timeout, this, [this] {
        if (publishing_ && services_.hooks.registerDevice)
            services_.hooks.registerDevice();
    });
    registerTimer_->start(services_.timings.registerEvery);
}

void HostController::nudgeLaneTick()
{
    // The later of the last LAN hint and the last registration; with neither yet, the silence
    // counts from this controller's start.
    std::optional<std::chrono::steady_clock::time_point> last = lastLanHintAt_;
    if (services_.lastRegisterAt)
        if (const auto registered = services_.lastRegisterAt(); registered && (!last || *registered > *last))
            last = *registered;
    const auto silent = std::chrono::steady_clock::now() - last.value_or(createdAt_);
    const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count());
    if (silent > services_.timings.nudgeLaneSilence) {
        log("nudge-lane: SILENT for " + seconds + "s (lanhint + register" + (last ? "" : ": none since start")
            + ") — forcing /register so queued nudges can land");
        if (services_.hooks.registerDevice)
            services_.hooks.registerDevice();
        return;
    }
    if (++nudgeLaneTicks_ % 5 == 0)
        log(last ? "nudge-lane: heartbeat ok (last poll " + seconds + "s ago)"
                 : "nudge-lane: heartbeat ok (no poll yet, started " + seconds + "s ago)");
}

void HostController::wakeDisplay()
{
    if (!services_.power)
        return;
    platform::PowerAssertionId id = wakeAssertionId_;
    if (services_.power->declareUserActivity("Kovra remote nudge", id) == platform::powerSuccess)
        wakeAssertionId_ = id;
    const std::uint64_t generation = ++wakeGeneration_;
    QPointer<HostController> self(this);
    QTimer::singleShot(services_.timings.wakeAssertion, this, [self, generation] {
        if (!self || self->wakeGeneration_ != generation || self->wakeAssertionId_ == 0)
            return;
        self->services_.power->release(self->wakeAssertionId_);
        self->wakeAssertionId_ = 0;
    });
}

// ---- going away

void HostController::watchForGoingAway(std::unique_ptr<platform::PowerEvents> source)
{
    if (goingAway_)
        goingAway_->cancel();
    goingAway_ = source ? std::move(source) : platform::createPowerEvents();
    QPointer<HostController> self(this);
    goingAway_->start([self](platform::PowerEvent event) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([self, event] {
            if (!self)
                return;
            switch (event) {
            case platform::PowerEvent::willPowerOff:
                self->announceHostAway("power", "the system confirmed a restart, shutdown or log out");
                break;
            case platform::PowerEvent::willRestart:
                self->announceHostAway("restart", "the system confirmed a restart");
                break;
            case platform::PowerEvent::willShutDown:
                self->announceHostAway("shutdown", "the system confirmed a shutdown");
                break;
            case platform::PowerEvent::willLogOut:
                self->announceHostAway("logout", "this session is logging out");
                break;
            case platform::PowerEvent::willSleep:
                self->announceHostAway("sleep", "this computer is going to sleep");
                break;
            case platform::PowerEvent::didWake:
                self->announceHostAway("", "this computer woke");
                // Sleep may have ended the server, the rooms or the address: the heal tick
                // looks now instead of up to one period later.
                if (self->healWatchdogRunning()) {
                    self->log("wake: running the heal check now");
                    self->healTickNow();
                }
                break;
            }
        }),
            Qt::QueuedConnection);
    });
}

void HostController::announceHostAway(const std::string& kind, const std::string& why)
{
    std::vector<std::shared_ptr<HostLeg>> legs;
    for (const auto& leg : { publisher_, relayPublisher_, cablePublisher_ })
        if (leg)
            legs.push_back(leg);
    if (legs.empty())
        return;
    log("host: going-away " + (kind.empty() ? std::string("withdrawn") : kind) + " sent to "
        + std::to_string(viewers_) + " viewer(s) on " + std::to_string(legs.size()) + " leg(s) (" + why
        + ")");
    for (const auto& leg : legs)
        leg->announceHostAway(kind);
}

} // namespace kovra
