// The cable leg: on a cable viewer's token request, a second local media server bound to this
// machine's bridge address (port 7890 unless the settings move it) and a cable publisher in its room.
#include "app/account/lan_auth.h"
#include "app/account/server_key_file.h"
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "app/host/web_viewer_server.h"
#include "platform/network_interfaces.h"

#include <qcoro/qcorotimer.h>

#include <unistd.h>

namespace kovra {

namespace {

std::string cableSecondsText(std::chrono::steady_clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

bool usableBridgeAddress(const std::string& address)
{
    // Only the canonical dotted quad: "127.1", "0x7f.0.0.1" and anything with more text are refused.
    const auto value = platform::parseIpv4(address);
    if (!value || platform::ipv4Text(*value) != address)
        return false;
    // The kernel answers every 127/8 address on loopback without listing it.
    return (*value >> 24) == 127 || hostHoldsIPv4(address);
}

void HostController::ensureCableLeg(const std::string& localCableIP)
{
    if (!usableBridgeAddress(localCableIP)) {
        log("cable: refusing bridge address \"" + localCableIP + "\": not an IPv4 address this computer holds");
        return;
    }
    if (cableServer_ && !cableServer_->running()) {
        log("cable: the server process had exited (status "
            + std::to_string(cableServer_->terminationStatus().value_or(-1)) + "); restarting the leg");
        stopCableLeg();
    }
    if (cableNodeIP_ && *cableNodeIP_ != localCableIP) {
        log("cable: address changed " + *cableNodeIP_ + " -> " + localCableIP + ", restarting the leg");
        stopCableLeg();
    }
    if (cablePublisher_ && cableServer_ && cableServer_->running()) {
        const LegHealth health = cablePublisher_->health();
        if (health.dropped || health.stalled) {
            healCablePublisher(health.dropped ? "out of its room (a cable token was asked for)"
                                              : "publish stalled (a cable token was asked for)");
            return;
        }
    }
    if (cableNodeIP_ == localCableIP && cableServer_ && (cablePublisher_ || cablePublisherStarting_))
        return;
    startCableServer(localCableIP);
    cablePublisherStarting_ = true;
    startCablePublisher(localCableIP, services_.timings.cableWarmup);
}

void HostController::startCableServer(const std::string& nodeIP)
{
    if (cableServer_) {
        log("cable: server already started (pid " + std::to_string(cableServer_->pid()) + ", node-ip "
            + cableNodeIP_.value_or("?") + "); not starting another");
        return;
    }
    const auto executable
        = chooseServerExecutable(services_.serverDirectory, services_.fallbackServer, ::getuid());
    if (!executable) {
        log("cable: zadivur-server not found");
        return;
    }
    const std::filesystem::path folder = ServerKeyFile::directory();
    const ServerKeyFile::LaunchInputs keys = ServerKeyFile::launchInputs(LanAuth::kApiKey,
        LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log),
        folder / "zadivur-keys-cable.yaml", services_.environment, services_.log);
    platform::ProcessSpec job;
    job.program = executable->string();
    job.arguments = keys.arguments;
    for (const std::string& argument : { std::string("--bind"), nodeIP, std::string("--node-ip"), nodeIP,
             std::string("--port"), std::to_string(services_.cablePort), std::string("--rtc.tcp_port"),
             std::to_string(services_.cableRtcPort) })
        job.arguments.push_back(argument);
    const auto playout = playoutFloorArgs(
        LinkClass::cable, services_.defaults, services_.environment, folder, services_.log);
    job.arguments.insert(job.arguments.end(), playout.begin(), playout.end());
    job.environment = keys.environment ? *keys.environment : services_.environment;
    try {
        cableServer_ = LocalServerProcess::launch(job, "cable", lanServerLogPath(), false, services_.log);
    } catch (const std::exception& error) {
        log(std::string("cable: server failed to spawn: ") + error.what());
        return;
    }
    cableNodeIP_ = nodeIP;
    log("cable: server launched node-ip=" + nodeIP + " port=" + std::to_string(services_.cablePort)
        + " keys via " + keys.via);
}

void HostController::startCablePublisher(const std::string& localCableIP, std::chrono::milliseconds warmup)
{
    auto task = cablePublisherTask(localCableIP, warmup);
    (void)task;
}

QCoro::Task<> HostController::cablePublisherTask(std::string localCableIP, std::chrono::milliseconds warmup)
{
    QPointer<HostController> self(this);
    co_await QCoro::sleepFor(warmup);
    if (!self)
        co_return;
    auto listening = waitToListen(
        &HostController::cableServer_, services_.cablePort, "cable", services_.timings.cableListen);
    co_await listening;
    if (!self)
        co_return;
    cablePublisherStarting_ = false;
    if (!cableServer_ || !cableServer_->running() || cableNodeIP_ != localCableIP || cablePublisher_)
        co_return;
    LegJoin join;
    join.legName = "cable";
    join.url = "ws://" + localCableIP + ":" + std::to_string(services_.cablePort);
    join.identity = "mac-host-cable-" + services_.deviceId;
    join.token = DevToken::mint(join.identity, room_, LanAuth::kApiKey,
        LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log), 24, PublishRight::anything);
    join.shareCaptureWith = publisher_ ? publisher_ : relayPublisher_;
    join.failure = std::make_shared<std::string>();
    auto joining = joinLegKeyed(join, false);
    std::shared_ptr<HostLeg> leg = co_await joining;
    if (!self)
        co_return;
    if (!leg) {
        log("cable: leg FAILED to come up"
            + (join.failure->empty() ? " on " + join.url : ": " + *join.failure));
        stopCableLeg();
        co_return;
    }
    if (cablePublisher_ || cableNodeIP_ != localCableIP) {
        // The leg was stopped or moved while this one joined: it is not wanted any more.
        auto shutdown = leg->shutdown();
        co_await shutdown;
        co_return;
    }
    cablePublisher_ = leg;
    log("cable: leg published on :" + std::to_string(services_.cablePort) + " node-ip=" + localCableIP);
    const bool healthy = leg->health().healthy;
    setCableLive(healthy);
    if (!healthy) {
        auto watch = cableLiveWatch(leg);
        (void)watch;
    }
    // A capture of the cable leg's own is parked or woken like the others' from the start.
    retallyViewers();
    applyStandby();
}

QCoro::Task<> HostController::cableLiveWatch(std::shared_ptr<HostLeg> leg)
{
    QPointer<HostController> self(this);
    std::weak_ptr<HostLeg> weak = leg;
    leg.reset();
    const auto ran = std::chrono::steady_clock::now();
    for (int check = 0; check < 90; ++check) {
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        const auto current = weak.lock();
        if (!self || !current || cablePublisher_ != current)
            co_return;
        if (current->health().healthy) {
            setCableLive(true);
            log("cable: leg live " + cableSecondsText(std::chrono::steady_clock::now() - ran)
                + "s after run() returned; cable tokens granted from now");
            co_return;
        }
    }
}

void HostController::healCablePublisher(const std::string& why)
{
    setCableLive(false);
    if (!cableNodeIP_ || !cableServer_ || !cableServer_->running() || isRestarting_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (lastCableHeal_ && now - *lastCableHeal_ <= std::chrono::seconds(15))
        return;
    lastCableHeal_ = now;
    log("heal: cable publisher " + why + " → rejoining its room on :" + std::to_string(services_.cablePort));
    if (auto old = std::exchange(cablePublisher_, nullptr)) {
        auto task = [](std::shared_ptr<HostLeg> leg) -> QCoro::Task<> { co_await leg->shutdown(); }(old);
        (void)task;
    }
    cablePublisherStarting_ = true;
    startCablePublisher(*cableNodeIP_, services_.timings.cableHealWarmup);
}

void HostController::stopCableLeg()
{
    if (auto old = std::exchange(cablePublisher_, nullptr)) {
        auto task = [](std::shared_ptr<HostLeg> leg) -> QCoro::Task<> { co_await leg->shutdown(); }(old);
        (void)task;
    }
    if (auto server = std::move(cableServer_)) {
        auto task = [](std::unique_ptr<LocalServerProcess> s) -> QCoro::Task<> {
            co_await s->stopAwaiting();
        }(std::move(server));
        (void)task;
    }
    cableNodeIP_.reset();
    cablePublisherStarting_ = false;
    setCableLive(false);
}

void HostController::setCableLive(bool live)
{
    if (webViewer_)
        webViewer_->setCableLegLive(live);
}

} // namespace kovra
