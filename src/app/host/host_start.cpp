// How hosting comes up: the launch entry with its retries while a fresh login settles, the start
// itself (LAN services, then one task bringing up the LAN leg and the relay leg), the relay
// republish, and the wiring of each leg's reports into the controller's tallies and heal.
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "app/host/relay_token.h"
#include "app/host/start_policy.h"
#include "app/host/viewer_removal.h"
#include "app/shell/host_deaf_heal.h"
#include "app/shell/speed_clock.h"
#include "platform/path_monitor.h"
#include "platform/power_events.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <qcoro/qcorotimer.h>

#include <set>

namespace kovra {

namespace {

const char* startWord(bool value)
{
    return value ? "true" : "false";
}

double startUptimeSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds secondsToMs(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

} // namespace

// ---- the launch entry

void HostController::autoStartRetrying(bool enabled)
{
    if (launchNeverHosts(services_.arguments))
        return;
    refreshPermissions(cannotHoldGrants_);
    log(std::string("autostart: enabled=") + startWord(enabled) + " publishing=" + startWord(publishing_)
        + " screenOK=" + startWord(screenOK_) + " axOK=" + startWord(axOK_));
    if ((!screenOK_ || !axOK_) && !permSurfacedThisLaunch_) {
        permSurfacedThisLaunch_ = true;
        if (cannotHoldGrants_) {
            log(std::string("permissions: this build is unsigned, so it holds no grant of its own (screenOK=")
                + startWord(screenOK_) + " axOK=" + startWord(axOK_)
                + "). Not opening the concierge, because granting again would change nothing. Run the "
                  "signed, installed copy.");
            if (services_.hooks.armUnsignedBuildNotice)
                services_.hooks.armUnsignedBuildNotice();
        } else if (services_.hooks.needsPermissions) {
            QTimer::singleShot(std::chrono::seconds(1), this, [this] { services_.hooks.needsPermissions(); });
        }
    }
    if (!enabled || publishing_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (autoStartedAt_ && now - *autoStartedAt_ < std::chrono::seconds(30)) {
        log("autostart: already started "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *autoStartedAt_).count())
            + "s ago by the other launch caller → not starting twice");
        return;
    }
    if (screenOK_) {
        autoStartedAt_ = now;
        startLegs();
        return;
    }
    if (autoStartRetryArmed_)
        return;
    autoStartRetryArmed_ = true;
    const double window = AutostartRetry::settleWindow(services_.bootUptime ? services_.bootUptime() : 1e9);
    auto task = autoStartRetryTask(AutostartRetry::delays(window), AutostartRetry::covered(window));
    (void)task;
}

QCoro::Task<> HostController::autoStartRetryTask(std::vector<double> delays, int covered)
{
    QPointer<HostController> self(this);
    for (const double delay : delays) {
        co_await QCoro::sleepFor(secondsToMs(delay));
        if (!self)
            co_return;
        if (publishing_) {
            autoStartRetryArmed_ = false;
            co_return;
        }
        refreshPermissions(cannotHoldGrants_);
        if (screenOK_) {
            log("autostart: screen preflight came good after retry → starting");
            autoStartedAt_ = std::chrono::steady_clock::now();
            autoStartRetryArmed_ = false;
            startLegs();
            co_return;
        }
    }
    log("autostart: screen preflight still false after ~" + std::to_string(covered)
        + "s — surfacing, not starting");
    setStatus("error: no picture of the screen from the X server (Screen capture)");
    autoSendDiagnostics(std::string("autostart-blocked screen=") + (screenOK_ ? "ok" : "denied")
        + " ax=" + (axOK_ ? "ok" : "denied"));
    autoStartRetryArmed_ = false;
}

void HostController::startLegs()
{
    if (services_.hooks.start)
        services_.hooks.start();
    else
        start();
}

// ---- the start

std::string HostController::lanURL() const
{
    return "ws://127.0.0.1:" + std::to_string(services_.serverPort);
}

std::string HostController::publishingStatus() const
{
    return kovra::publishingStatus(publisher_ != nullptr, relayPublisher_ != nullptr);
}

void HostController::start()
{
    // Viewers' disconnect requests and superseded devices are removed through the media servers.
    ViewerRemoval::install();
    if (services_.hooks.keepMicDevice)
        services_.hooks.keepMicDevice(true);
    refreshIPs();
    refreshPermissions(cannotHoldGrants_);
    if (hostShareable_) {
        virtualDisplayID_ = ensureHostScreen();
        if (virtualDisplayID_ != 0)
            log("hostmode: virtual display " + std::to_string(virtualDisplayID_)
                + " up (isolated=" + startWord(hostIsolated_) + ")");
    } else {
        virtualDisplayID_ = 0;
    }
    const bool lanOn = lanIP_.has_value() && lanEnabled_;
    const bool relayOn = !services_.relayEndpoint.empty();
    log(std::string("start: LAN=") + startWord(lanOn) + (lanEnabled_ ? "" : " (toggle off)")
        + " relay=" + startWord(relayOn));
    if (lanOn) {
        lanSurfacesUpOn_ = lanIP_; // the LAN return leaves this address to the drift check
        if (!onDemandMode())
            startServer();
        publishLanHint();
        startWebViewer();
    }
    std::optional<std::chrono::steady_clock::time_point> attempt;
    if (relayOn) {
        attempt = std::chrono::steady_clock::now();
        relayAttemptStarted_ = attempt;
        healState_.lastRelayHeal = startUptimeSeconds();
    }
    if (services_.hooks.startAgentInterface)
        services_.hooks.startAgentInterface();
    if (services_.hooks.startHealWatchdog)
        services_.hooks.startHealWatchdog();
    else
        startHealWatchdog();
    if (!services_.loopbackOnly)
        startPathMonitor();
    lanStartFailed_ = false;
    // A newer start replaces the running task: the old one sees its generation pass and ends.
    const std::uint64_t generation = ++startGeneration_;
    startJoining_ = true;
    auto task = startTask(generation, lanOn, relayOn, attempt);
    (void)task;
}

QCoro::Task<> HostController::startTask(std::uint64_t generation, bool lanOn, bool relayOn,
    std::optional<std::chrono::steady_clock::time_point> attempt)
{
    QPointer<HostController> self(this);
    const auto cancelled = [&] { return !self || generation != startGeneration_; };
    bool tryLan = false;
    if (lanOn && (!onDemandMode() || server_)) {
        co_await waitForServerToListen(services_.timings.serverSettle);
        tryLan = true;
    } else if (lanOn) {
        log("start: lazy local server — LAN leg deferred until a local viewer connects");
    }
    if (cancelled())
        co_return;

    std::shared_ptr<HostLeg> lan;
    if (tryLan) {
        auto failure = std::make_shared<std::string>();
        auto joining = joinLanLeg(nullptr, failure);
        lan = co_await joining;
        if (!self) {
            if (lan)
                co_await lan->shutdown();
            co_return;
        }
        if (!lan && cancelled()) {
            // A restart replaced this start: its state and status belong to the newer one.
            log("start: LAN leg of a replaced start did not join");
            co_return;
        } else if (!lan) {
            const std::string description = failure->empty() ? "the LAN leg did not join" : *failure;
            setStatus(missingPart_.empty() ? "Wi-Fi error: " + description + " (is Screen capture on?)"
                                           : "Not sharing: " + missingPart_);
            lanStartFailed_ = true;
            log("start: LAN leg failed to come up: " + description + " — lan-missing heal will restart");
        } else if (cancelled()) {
            co_await lan->shutdown();
            co_return;
        } else {
            publisher_ = lan;
            lanStartFailed_ = false;
            SpeedClock::markOnce("lan-joined", "LAN leg joined its room");
        }
    }

    // The relay leg; skipped when one exists or another start or republish took over.
    const bool overtaken = relayAttemptStarted_ && relayAttemptStarted_ != attempt;
    if (relayOn && !relayPublisher_ && !overtaken) {
        relayAttemptStarted_ = std::chrono::steady_clock::now();
        healState_.lastRelayHeal = startUptimeSeconds();
        auto failure = std::make_shared<std::string>();
        auto joining = joinRelayLeg(lan, failure);
        std::shared_ptr<HostLeg> relay = co_await joining;
        if (!self) {
            if (relay)
                co_await relay->shutdown();
            co_return;
        }
        if (relay) {
            relayPublisher_ = relay;
            SpeedClock::markOnce("relay-joined", "relay leg joined its room");
        } else {
            setStatus("relay error: " + *failure);
        }
        relayAttemptStarted_.reset();
    }

    setPublishing(publisher_ != nullptr || relayPublisher_ != nullptr);
    // Viewers already in a room were reported while its leg was still joining, before it counted.
    retallyViewers();
    if (publishing_) {
        setStatus(publishingStatus());
        startDeviceRegistration();
        startAutoDiag();
    } else if (!screenOK_) {
        setStatus("error: no picture of the screen from the X server (Screen capture)");
    } else if (!lanOn || lanStartFailed_) {
        // No leg (a LAN leg deferred until a local viewer comes is not a failure): the panel says
        // why, as the start's log line does.
        StartOutcome outcome;
        outcome.lanAddress = lanIP_.has_value();
        outcome.lanEnabled = lanEnabled_;
        outcome.lanFailed = lanOn && lanStartFailed_;
        outcome.relayConfigured = relayOn;
        outcome.relayFailed = relayOn && !relayPublisher_;
        notPublishingReason_ = kovra::notPublishingReason(outcome);
        notPublishingAdvice_ = notPublishingReason_.empty() ? std::string() : kovra::notPublishingAdvice(outcome);
        if (!notPublishingReason_.empty())
            log("start: not publishing — " + notPublishingReason_);
        Q_EMIT stateChanged();
    }
    applyStandby();
    if (generation == startGeneration_)
        startJoining_ = false;
}

// ---- legs

QCoro::Task<std::shared_ptr<HostLeg>> HostController::joinLegKeyed(LegJoin join, bool isRelay)
{
    if (!services_.hooks.joinLeg) {
        if (join.failure)
            *join.failure = "no leg starter";
        co_return std::shared_ptr<HostLeg>();
    }
    const std::uint64_t key = nextTallyKey_++;
    join.events = legEvents(key, isRelay);
    auto joining = services_.hooks.joinLeg(std::move(join));
    std::shared_ptr<HostLeg> leg = co_await joining;
    if (leg)
        leg->tallyKey = key;
    co_return leg;
}

QCoro::Task<std::shared_ptr<HostLeg>> HostController::joinLanLeg(
    std::shared_ptr<HostLeg> shareCaptureWith, std::shared_ptr<std::string> failure)
{
    if (services_.hooks.publishLanLeg) {
        auto publishing = services_.hooks.publishLanLeg();
        co_return co_await publishing;
    }
    LegJoin join;
    join.legName = "lan";
    join.url = lanURL();
    join.identity = "mac-host-" + services_.deviceId;
    join.token = DevToken::mint(join.identity, room_, LanAuth::kApiKey,
        LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log), 24, PublishRight::anything);
    join.shareCaptureWith = std::move(shareCaptureWith);
    join.failure = failure ? failure : std::make_shared<std::string>();
    installJoinNudge(room_);
    auto joining = joinLegKeyed(std::move(join), false);
    co_return co_await joining;
}

QCoro::Task<std::shared_ptr<HostLeg>> HostController::joinRelayLeg(
    std::shared_ptr<HostLeg> shareCaptureWith, std::shared_ptr<std::string> failure)
{
    QPointer<HostController> self(this);
    ++relayGen_;
    const std::string identity = "mac-host-" + relayLaunchTag_ + "-g" + std::to_string(relayGen_);
    // The relay service knows the room's owner only from a registration: until one has been
    // answered in this run, the mint waits for a registration of its own.
    if (!registeredForMint_ && services_.hooks.registerAwaiting) {
        auto registering = services_.hooks.registerAwaiting();
        const int status = co_await registering;
        if (!self)
            co_return std::shared_ptr<HostLeg>();
        registeredForMint_ = status == 200;
    }
    auto fetching = RelayToken::fetch("publisher", room_, identity);
    const std::optional<RelayToken::Minted> minted = co_await fetching;
    if (!self)
        co_return std::shared_ptr<HostLeg>();
    if (!minted) {
        *failure = "Rozeruva is unavailable right now: the connection service did not answer. Wi-Fi still "
                   "works, and this retries by itself.";
        co_return std::shared_ptr<HostLeg>();
    }
    LegJoin join;
    join.legName = "relay";
    join.url = minted->url.empty() ? services_.relayEndpoint : minted->url;
    join.token = minted->token;
    join.identity = identity;
    join.iceServers = minted->iceServers;
    join.shareCaptureWith = std::move(shareCaptureWith);
    join.failure = failure;
    std::size_t iceUrls = 0;
    for (const auto& server : minted->iceServers)
        iceUrls += server ? server->urls().size() : 0;
    log("relay: connecting " + join.url + " ice=" + std::to_string(iceUrls));
    auto joining = joinLegKeyed(std::move(join), true);
    co_return co_await joining;
}

void HostController::republishRelay()
{
    if (services_.hooks.republishRelay) {
        services_.hooks.republishRelay();
        return;
    }
    if (services_.relayEndpoint.empty())
        return;
    auto task = republishRelayTask(++relayGeneration_);
    (void)task;
}

QCoro::Task<> HostController::republishRelayTask(std::uint64_t generation)
{
    QPointer<HostController> self(this);
    relayAttemptStarted_ = std::chrono::steady_clock::now();
    if (auto old = std::exchange(relayPublisher_, nullptr))
        co_await old->shutdown();
    if (!self)
        co_return;
    auto failure = std::make_shared<std::string>();
    auto joining = joinRelayLeg(publisher_, failure);
    std::shared_ptr<HostLeg> relay = co_await joining;
    if (!self) {
        if (relay)
            co_await relay->shutdown();
        co_return;
    }
    if (generation != relayGeneration_ || relayParkState_.parked) {
        // Replaced or parked while this one joined: it is not wanted.
        if (relay)
            co_await relay->shutdown();
        co_return;
    }
    relayAttemptStarted_.reset();
    if (!relay) {
        setStatus("relay error: " + *failure);
        co_return;
    }
    relayPublisher_ = relay;
    retallyViewers();
    setPublishing(true);
    setStatus(publishingStatus());
    log("relay: republished as " + std::string("mac-host-") + relayLaunchTag_ + "-g"
        + std::to_string(relayGen_));
    applyStandby();
}

std::vector<std::shared_ptr<HostLeg>> HostController::allPublishers() const
{
    std::vector<std::shared_ptr<HostLeg>> legs;
    for (const auto& leg : { publisher_, relayPublisher_, cablePublisher_ })
        if (leg)
            legs.push_back(leg);
    return legs;
}

void HostController::later(std::function<void(HostController&)> work)
{
    QPointer<HostController> self(this);
    QMetaObject::invokeMethod(QCoreApplication::instance(),
        platform::handedOver([self, work = std::move(work)] {
            if (self)
                work(*self);
        }),
        Qt::QueuedConnection);
}

LegEvents HostController::legEvents(std::uint64_t key, bool isRelay)
{
    QPointer<HostController> self(this);
    const auto hop = [self](std::function<void(HostController&)> work) {
        if (self)
            self->later(std::move(work));
    };
    LegEvents events;
    events.viewersChanged = [hop, key](int count) {
        hop([key, count](HostController& host) {
            host.viewersByLeg_[key] = count;
            host.retallyViewers();
        });
    };
    events.viewerJoined = [hop](const std::string& identity, bool probe) {
        hop([identity, probe](HostController& host) { host.noteViewerJoined(identity, probe); });
    };
    events.watchersChanged = [hop, key](int count) {
        hop([key, count](HostController& host) {
            host.watchersByLeg_[key] = count;
            host.applyStandby();
        });
    };
    events.hostDeaf = [hop, key](const std::string& leg, const HostDeafWatch::Verdict& verdict) {
        HostDeafHeal::shared().handle(leg, verdict, [hop, key](const std::string& legName) {
            hop([key, legName](HostController& host) {
                for (const auto& live : host.allPublishers())
                    if (live->tallyKey == key)
                        host.rebuildDeafLeg(legName, live.get());
            });
        });
    };
    events.keysNotLanding = [](const std::string& why, std::function<bool()> stillFailing) {
        HostDeafHeal::shared().keysNotLanding(why, std::move(stillFailing));
    };
    // Only the LAN leg's room lives on the host's own server, which can announce a sender again.
    events.unannouncedSender = [hop, key](std::set<std::string> known) {
        hop([key, known = std::move(known)](HostController& host) {
            if (host.publisher_ && host.publisher_->tallyKey == key)
                host.nudgeUnannouncedSender(known, host.room_);
        });
    };
    // The counts tell the relay side by relayPublisher_; the command flag by how the leg was made.
    events.execActiveChanged = [hop, isRelay](bool active) {
        hop([isRelay, active](HostController& host) {
            const bool before = host.execActive();
            (isRelay ? host.relayExecActive_ : host.localExecActive_) = active;
            if (host.execActive() != before)
                Q_EMIT host.stateChanged();
        });
    };
    return events;
}

void HostController::retallyViewers()
{
    localViewers_ = legViewers(false);
    relayViewers_ = legViewers(true);
    const int total = localViewers_ + relayViewers_;
    if (total != viewers_)
        setViewers(total);
}

int HostController::legViewers(bool relay) const
{
    int sum = 0;
    for (const auto& leg : allPublishers()) {
        if ((leg == relayPublisher_) != relay)
            continue;
        if (const auto it = viewersByLeg_.find(leg->tallyKey); it != viewersByLeg_.end())
            sum += it->second;
    }
    return sum;
}

int HostController::watchingViewers() const
{
    int sum = 0;
    for (const auto& leg : allPublishers())
        if (const auto it = watchersByLeg_.find(leg->tallyKey); it != watchersByLeg_.end())
            sum += it->second;
    return sum;
}

void HostController::applyStandby()
{
    const bool nobody = watchingViewers() == 0;
    std::set<const void*> told;
    for (const auto& leg : allPublishers()) {
        const void* capture = leg->captureIdentity();
        if (capture && told.insert(capture).second)
            leg->setCaptureStandby(nobody);
    }
    if (!nobody)
        noneWatchingSince_.reset();
    else if (!noneWatchingSince_)
        noneWatchingSince_ = std::chrono::steady_clock::now();
}

bool HostController::roomHoldsUpdate() const
{
    if (viewers_ < 1)
        return false;
    return watchingViewers() > 0 || !noneWatchingSince_
        || std::chrono::steady_clock::now() - *noneWatchingSince_ < std::chrono::seconds(600);
}

void HostController::rebuildDeafLeg(const std::string& leg, const HostLeg* reporter)
{
    if (isRestarting_)
        return;
    if (leg == "relay") {
        if (relayPublisher_.get() != reporter)
            return;
        healState_.lastRelayHeal = startUptimeSeconds();
        republishRelay();
        return;
    }
    if (leg == "lan") {
        if (publisher_.get() == reporter)
            restart();
        return;
    }
    for (const auto& live : allPublishers())
        if (live.get() == reporter) {
            restart();
            return;
        }
}

} // namespace kovra
