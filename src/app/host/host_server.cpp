// The local media server of the host: launch, stop and the on-demand (lazy) mode.
#include "app/account/lan_auth.h"
#include "app/account/server_key_file.h"
#include "app/host/host_controller.h"
#include "platform/process_table.h"

#include <qcoro/qcorotimer.h>

#include <unistd.h>

namespace kovra {

void HostController::startServer()
{
    if (server_ || serverLaunchPending_)
        return;
    if (services_.reapOrphans && services_.reapOrphans(services_.serverPort)) {
        // The reaped server lets its port go as it ends: launch after a pause on the main loop.
        serverLaunchPending_ = true;
        const std::uint64_t generation = ++serverLaunchGeneration_;
        QTimer::singleShot(services_.timings.reapPause, this, [this, generation] {
            if (generation != serverLaunchGeneration_)
                return;
            serverLaunchPending_ = false;
            launchServer();
        });
        return;
    }
    launchServer();
}

void HostController::launchServer()
{
    if (server_)
        return;
    const auto executable
        = chooseServerExecutable(services_.serverDirectory, services_.fallbackServer, ::getuid());
    if (!executable) {
        // Said to the person (status line, home band, panel) and logged with where it was looked for.
        log("server: zadivur-server not found beside the app (" + services_.serverDirectory.string()
            + ") nor installed (" + services_.fallbackServer.string()
            + ", owned by you or root, not writable by others)");
        missingPart_ = "its media server (zadivur-server) is not installed";
        setStatus("Not sharing: " + missingPart_);
        return;
    }
    if (!missingPart_.empty()) {
        missingPart_.clear();
        Q_EMIT stateChanged();
    }
    const std::string nodeIP = lanIP_.value_or("127.0.0.1");
    const std::filesystem::path folder = ServerKeyFile::directory();
    const ServerKeyFile::LaunchInputs keys = ServerKeyFile::launchInputs(LanAuth::kApiKey,
        LanAuth::secret(services_.defaults, LanAuth::mirrorFile(), services_.log),
        folder / "zadivur-keys-wifi.yaml", services_.environment, services_.log);

    platform::ProcessSpec job;
    job.program = executable->string();
    job.arguments = { "--bind", services_.loopbackOnly ? "127.0.0.1" : "0.0.0.0", "--node-ip", nodeIP };
    // The server's own default is the port viewers expect; another is named only when asked for.
    if (services_.serverPort != 7880) {
        job.arguments.push_back("--port");
        job.arguments.push_back(std::to_string(services_.serverPort));
    }
    job.arguments.insert(job.arguments.end(), keys.arguments.begin(), keys.arguments.end());
    const auto playout
        = playoutFloorArgs(LinkClass::wifi, services_.defaults, services_.environment, folder, services_.log);
    job.arguments.insert(job.arguments.end(), playout.begin(), playout.end());
    job.environment = keys.environment ? *keys.environment : services_.environment;
    try {
        server_ = LocalServerProcess::launch(
            job, "lan", lanServerLogPath(), cableServer_ == nullptr, services_.log);
        serverNodeIP_ = nodeIP;
        const LocalServerProcess* launched = server_.get();
        connect(launched, &LocalServerProcess::ended, this, [this, launched] {
            later([launched](HostController& host) { host.serverEndedUnasked(launched); });
        });
    } catch (const std::exception& error) {
        // Not swallowed: the next start (or the heal watchdog) tries again, and the reason is on
        // record.
        log(std::string("server: zadivur-server (lan) failed to launch: ") + error.what());
    }
    log("server launch: node-ip=" + nodeIP + " keys via " + keys.via);
}

QCoro::Task<> HostController::stopServerAwaiting()
{
    // Taken out first, so nothing uses a dying server; a launch still waiting never happens.
    ++serverLaunchGeneration_;
    serverLaunchPending_ = false;
    std::unique_ptr<LocalServerProcess> server = std::move(server_);
    serverNodeIP_.reset();
    if (!server || !server->running())
        co_return;
    QPointer<HostController> self(this);
    const auto grace = services_.timings.serverStopGrace;
    co_await server->stopAwaiting(grace);
    if (self)
        log("server: exited before relaunch");
}

QCoro::Task<> HostController::waitForServerToListen(std::chrono::milliseconds ceiling)
{
    auto waiting = waitToListen(&HostController::server_, services_.serverPort, "server", ceiling);
    co_await waiting;
}

QCoro::Task<> HostController::waitToListen(std::unique_ptr<LocalServerProcess> HostController::*which,
    uint16_t port, std::string label, std::chrono::milliseconds ceiling)
{
    QPointer<HostController> self(this);
    constexpr std::chrono::milliseconds kLook { 20 };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + ceiling;
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        if (!self)
            co_return;
        const auto& server = this->*which;
        // A child that already ended (or was stopped) will not listen: the heal takes it from here.
        if (!server || !server->running())
            co_return;
        if (platform::ProcessTable::listensOn(server->pid(), port)) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            log(label + ": listening on :" + std::to_string(port) + " after " + std::to_string(waited.count())
                + " ms");
            co_return;
        }
        co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(
            kLook, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
        if (!self)
            co_return;
    }
}

void HostController::serverEndedUnasked(const LocalServerProcess* ended)
{
    // Every stop of the host's own takes the server out of `server_` before it signals it, so a
    // server still held here ended on its own: the heal tick repairs it now rather than up to a
    // period later, its backoff and throttles as on any tick.
    if (!server_ || server_.get() != ended || server_->running() || !healWatchdogRunning())
        return;
    log("heal: zadivur-server (lan) ended on its own → running the heal check now");
    healTickNow();
}

bool HostController::onDemandMode() const
{
    return services_.defaults.boolValue("lazyLocalServer") || batteryDormant_ || serverStoppedByDormancy_;
}

void HostController::ensureLocalServerRunning(const std::string& reason)
{
    if (!onDemandMode())
        return;
    lastLocalViewerSignal_ = std::chrono::steady_clock::now();
    armLazyIdleWatchdog();
    if (server_ || serverLaunchPending_)
        return;
    log("lazy-server: started (" + reason + ")");
    startServer();
    auto task = lazyBringUp(reason);
    (void)task;
}

QCoro::Task<> HostController::lazyBringUp(std::string reason)
{
    QPointer<HostController> self(this);
    co_await waitForServerToListen(services_.timings.lazyStartWait);
    if (!self || !server_ || publisher_)
        co_return;
    auto failure = std::make_shared<std::string>();
    auto publishing = joinLanLeg(relayPublisher_, failure);
    std::shared_ptr<HostLeg> lan = co_await publishing;
    if (!self)
        co_return;
    if (!lan) {
        log("lazy-server: LAN leg failed to come up" + (failure->empty() ? std::string() : ": " + *failure));
        co_return;
    }
    adoptLanLeg(std::move(lan));
    log("lazy-server: LAN leg published (" + reason + ")");
}

void HostController::armLazyIdleWatchdog()
{
    if (lazyIdleTimer_)
        return;
    lazyIdleTimer_ = new QTimer(this);
    connect(lazyIdleTimer_, &QTimer::timeout, this, &HostController::checkLazyIdleStop);
    lazyIdleTimer_->start(services_.timings.lazyTick);
}

void HostController::checkLazyIdleStop()
{
    const auto dropTimer = [this] {
        if (lazyIdleTimer_)
            lazyIdleTimer_->deleteLater();
        lazyIdleTimer_ = nullptr;
    };
    if (!onDemandMode() || (!server_ && !serverLaunchPending_)) {
        dropTimer();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (localViewers_ > 0) {
        lastLocalViewerSignal_ = now;
        return;
    }
    if (!lastLocalViewerSignal_)
        return;
    const auto idle = now - *lastLocalViewerSignal_;
    if (idle < services_.timings.lazyIdleLimit)
        return;
    // Shutting the LAN leg down must not cut the capture another live leg takes its frames from.
    if (const int sharing = legsSharingLanCapture(); sharing > 0) {
        log("lazy-server: idle-stop skipped — " + std::to_string(sharing) + " leg(s) share this capture");
        return;
    }
    log("lazy-server: stopped after "
        + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(idle).count()) + "m idle");
    dropTimer();
    auto task = lazyIdleStop();
    (void)task;
}

QCoro::Task<> HostController::lazyIdleStop()
{
    QPointer<HostController> self(this);
    if (auto lan = std::exchange(publisher_, nullptr))
        co_await lan->shutdown();
    if (!self)
        co_return;
    co_await stopServerAwaiting();
    if (!self)
        co_return;
    setPublishing(relayPublisher_ != nullptr);
    if (!publishing_)
        setStatus("Ready · local server sleeping (idle)");
    applyStandby();
}

int HostController::legsSharingLanCapture() const
{
    const void* capture = publisher_ ? publisher_->captureIdentity() : nullptr;
    if (!capture)
        return 0;
    int sharing = 0;
    for (const auto& leg : allPublishers())
        if (leg != publisher_ && leg->captureIdentity() == capture)
            ++sharing;
    return sharing;
}

} // namespace kovra
