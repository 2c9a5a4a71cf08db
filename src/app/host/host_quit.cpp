// How hosting ends: stop, the guarded restart, and the bounded work at quit.
#include "app/host/headless_display.h"
#include "app/host/host_controller.h"
#include "app/host/host_network.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/quit_sequence.h"
#include "cable/cable_virtual_display.h"
#include "engine/displays/display_mode_controller.h"
#include "engine/displays/road_displays.h"
#include "engine/input/clipboard_watch.h"
#include "engine/streamer/screen_streamer.h"
#include "platform/thread_handover.h"
#include "platform/x11/x11_virtual_displays.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kovra {

namespace {

// Seconds as the log lines print them: "2.5", "1.0".
std::string secondsText(std::chrono::milliseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, duration.count() % 1000 == 0 ? "%.1f" : "%g", duration.count() / 1000.0);
    return text;
}

// Whichever of the body and the time limit comes first settles the race and resumes the waiter
// (from the event loop, never from inside the body's own call stack).
struct BoundedRace {
    std::coroutine_handle<> waiter;
    bool settled = false;
    bool bodyEnded = false;
    QTimer timer;

    void settle()
    {
        if (settled)
            return;
        settled = true;
        timer.stop();
        if (const auto handle = std::exchange(waiter, {}))
            QMetaObject::invokeMethod(QCoreApplication::instance(),
                platform::handedOver([handle] { handle.resume(); }), Qt::QueuedConnection);
    }
};

struct RaceAwaiter {
    std::shared_ptr<BoundedRace> race;
    bool await_ready() const noexcept { return race->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { race->waiter = handle; }
    void await_resume() const noexcept { }
};

// Owns the body (and what it captured) until the body's coroutine has ended.
QCoro::Task<> runBody(std::shared_ptr<BoundedRace> race, std::function<QCoro::Task<>()> body)
{
    co_await body();
    race->bodyEnded = true;
    race->settle();
}

struct QuitLeave {
    int pending = 0;
    QPointer<QEventLoop> loop;
};

QCoro::Task<> leaveOne(std::shared_ptr<HostLeg> leg, std::shared_ptr<QuitLeave> state)
{
    co_await leg->leaveRoomForQuit();
    if (--state->pending == 0 && state->loop)
        state->loop->quit();
}

QCoro::Task<> stopCaptures(std::shared_ptr<QuitLeave> state)
{
    co_await ScreenStreamer::stopAllForExit();
    if (--state->pending == 0 && state->loop)
        state->loop->quit();
}

// Every screen capture stops before the process ends (a leg still joining included): a capture
// thread that ran on would hand frames to objects the exit is destroying.
bool stopCapturesOnQuit(std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    auto state = std::make_shared<QuitLeave>();
    state->loop = &loop;
    state->pending = 1;
    auto task = stopCaptures(state);
    (void)task;
    if (state->pending > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    return state->pending == 0;
}

} // namespace

QCoro::Task<bool> runBounded(std::chrono::milliseconds limit, std::function<QCoro::Task<>()> body)
{
    auto race = std::make_shared<BoundedRace>();
    race->timer.setSingleShot(true);
    QObject::connect(&race->timer, &QTimer::timeout, [raw = race.get()] { raw->settle(); });
    race->timer.start(limit);
    auto running = runBody(race, std::move(body));
    (void)running; // a detached task: it keeps itself (and the race) alive until the body ends
    // Named, not a temporary inside the await (g++ 12 may destroy such temporaries twice).
    RaceAwaiter settled { race };
    co_await settled;
    const bool ended = race->bodyEnded;
    co_return ended;
}

bool HostController::beginRestartGuard(const std::string& label)
{
    if (isRestarting_) {
        log(label + ": already in progress — skipped");
        return false;
    }
    isRestarting_ = true;
    log(label);
    QPointer<HostController> self(this);
    QTimer::singleShot(services_.timings.restartFailsafe, this, [self] {
        if (!self || !self->isRestarting_)
            return;
        self->log("restart-guard: failsafe cleared isRestarting after 25s");
        self->isRestarting_ = false;
        const Hooks& h = self->services_.hooks;
        if (!self->publishing_) {
            self->startLegs();
        } else if (h.startHealWatchdog) {
            h.startHealWatchdog();
        } else {
            self->startHealWatchdog();
        }
    });
    return true;
}

void HostController::stop()
{
    const Hooks& h = services_.hooks;
    if (lazyIdleTimer_)
        lazyIdleTimer_->deleteLater();
    lazyIdleTimer_ = nullptr;
    lastLocalViewerSignal_.reset();
    stopHealWatchdog();
    // The viewer page and its PIN go with hosting: a stopped host serves no one.
    if (webViewer_)
        webViewer_->stop();
    if (h.keepMicDevice)
        h.keepMicDevice(false);
    webURL_.reset();
    webPIN_.reset();
    setPublishing(false);
    setViewers(0);
    localViewers_ = 0;
    relayViewers_ = 0;
    notPublishingReason_.clear();
    notPublishingAdvice_.clear();
    setStatus("Stopped");
    // A parked relay leg's wake line goes with hosting: a viewer's later request must not
    // rejoin the relay room after the person stopped sharing.
    dropWakeLine();
    relayParkState_ = {};
    stopAutoDiag();
    if (h.stopAutoDiag)
        h.stopAutoDiag();
    // An ordinary substitute screen goes with hosting; the permanent one stays.
    if (HeadlessDisplay* screens = services_.headless.get();
        screens && screens->active != 0 && !screens->permanent)
        screens->destroy();
    virtualDisplayID_ = 0;
    if (h.restoreViewerChanges)
        h.restoreViewerChanges();
    log("stop");
    auto task = teardownAsync();
    (void)task;
}

QCoro::Task<> HostController::teardownAsync()
{
    QPointer<HostController> self(this);
    // A start still joining is replaced: the leg it brings later is left, never adopted beside
    // (and under the same identity as) the next start's leg.
    ++startGeneration_;
    // So is a relay republish still joining: the person stopped, or a restart brings its own.
    ++relayGeneration_;
    startJoining_ = false;
    lanSurfacesUpOn_.reset();
    std::shared_ptr<HostLeg> lan = std::exchange(publisher_, nullptr);
    std::shared_ptr<HostLeg> relay = std::exchange(relayPublisher_, nullptr);
    // The cable server is awaited with the LAN one: a restart brings the leg back on its port.
    std::unique_ptr<LocalServerProcess> cableServer = std::move(cableServer_);
    stopCableLeg();
    setPublishing(false);
    setViewers(0);
    localViewers_ = 0;
    relayViewers_ = 0;
    // The legs get a bounded time to close their rooms; a slow one finishes on its own.
    std::function<QCoro::Task<>()> shutdownLegs = [lan, relay]() -> QCoro::Task<> {
        return [](std::shared_ptr<HostLeg> lan, std::shared_ptr<HostLeg> relay) -> QCoro::Task<> {
            if (lan)
                co_await lan->shutdown();
            if (relay)
                co_await relay->shutdown();
        }(lan, relay);
    };
    auto bounded = runBounded(services_.timings.teardownBound, std::move(shutdownLegs));
    co_await bounded;
    if (!self)
        co_return;
    co_await stopServerAwaiting();
    if (cableServer && cableServer->running())
        co_await cableServer->stopAwaiting();
}

void HostController::restart()
{
    if (!beginRestartGuard("restart"))
        return;
    relayParkState_ = {};
    auto task = restartTask(cableNodeIP_);
    (void)task;
}

QCoro::Task<> HostController::restartTask(std::optional<std::string> cableNodeIP)
{
    QPointer<HostController> self(this);
    co_await teardownAsync();
    if (!self)
        co_return;
    co_await QCoro::sleepFor(services_.timings.restartPause);
    if (!self)
        co_return;
    startLegs();
    isRestarting_ = false;
    if (cableNodeIP) {
        // The rule a cable viewer's token request meets, so the leg comes back wherever it could start.
        if (usableBridgeAddress(*cableNodeIP)) {
            log("restart: cable leg was up on " + *cableNodeIP
                + " → bringing it back now, not on the next viewer token");
            ensureCableLeg(*cableNodeIP);
        } else
            log("restart: cable leg was up on " + *cableNodeIP
                + ", and this computer no longer holds that address → left down until a cable viewer asks");
    }
}

bool HostController::leaveRoomsOnQuit(std::chrono::milliseconds timeout)
{
    if (!publisher_ && !relayPublisher_ && !cablePublisher_) {
        quitLog("quit: no relay publisher to disconnect (this computer was not hosting)");
        return true;
    }
    std::shared_ptr<HostLeg> legs[] = { std::exchange(publisher_, nullptr),
        std::exchange(relayPublisher_, nullptr), std::exchange(cablePublisher_, nullptr) };
    // The rooms this host was in, named in the quit line: "LAN", "LAN and relay", ….
    std::string rooms;
    int roomCount = 0;
    const char* names[] = { "LAN", "relay", "cable" };
    for (size_t i = 0; i < std::size(legs); ++i) {
        if (!legs[i])
            continue;
        const bool last = std::none_of(std::begin(legs) + std::ptrdiff_t(i) + 1, std::end(legs),
            [](const auto& leg) { return bool(leg); });
        rooms += std::string(roomCount == 0 ? "" : last ? " and " : ", ") + names[i];
        ++roomCount;
    }
    // A nested loop, not a blocked thread: the rooms live on this thread and need it to leave.
    QEventLoop loop;
    auto state = std::make_shared<QuitLeave>();
    state->loop = &loop;
    for (const auto& leg : legs)
        if (leg)
            ++state->pending;
    for (const auto& leg : legs) {
        if (leg) {
            auto task = leaveOne(leg, state);
            (void)task;
        }
    }
    if (state->pending > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    const bool left = state->pending == 0;
    if (left)
        quitLog("quit: left the " + rooms + (roomCount > 1 ? " rooms" : " room") + " cleanly (no zombie)");
    else
        quitLog("quit: room disconnect did not finish in " + secondsText(timeout)
            + "s — a stale participant MAY be stranded");
    return left;
}

void HostController::stopOneServerOnQuit(
    std::unique_ptr<LocalServerProcess> server, std::chrono::milliseconds grace)
{
    if (!server)
        return;
    const std::string pid = std::to_string(server->pid());
    int error = 0;
    switch (server->stopBlocking(grace, &error)) {
    case LocalServerProcess::QuitStop::notRunning:
        break;
    case LocalServerProcess::QuitStop::exited:
        quitLog("quit: bundled server (pid " + pid + ") exited");
        break;
    case LocalServerProcess::QuitStop::killed:
        quitLog("quit: bundled server (pid " + pid + ") ignored SIGTERM for " + secondsText(grace)
            + "s; sent SIGKILL");
        break;
    case LocalServerProcess::QuitStop::killFailed:
        quitLog("quit: bundled server (pid " + pid + ") ignored SIGTERM and SIGKILL failed (errno "
            + std::to_string(error) + "); it may outlive the app");
        break;
    }
}

void HostController::stopServerOnQuit(std::chrono::milliseconds grace)
{
    ++serverLaunchGeneration_;
    serverLaunchPending_ = false;
    serverNodeIP_.reset();
    // The cable server holds the same secret on the bridge: it ends with the app too.
    stopOneServerOnQuit(std::move(server_), grace);
    stopOneServerOnQuit(std::move(cableServer_), grace);
}

void HostController::healDisplaysAtLaunch()
{
    RoadDisplays::healFromDiskIfNeeded();
    // The mode a run that died left changed goes back at once, not only when hosting starts.
    DisplayModeController::healOnce();
    // So do the cable pictures' own screens it left on the X screen.
    for (const std::string& line :
        cable::CableVirtualDisplay::healLeftovers(cable::CableVirtualDisplay::defaultRecordsFolder()))
        log(line);
    // And every other screen of ours (a stand-in, a fit or teleport screen) a dead run left.
    for (const std::string& line : platform::X11VirtualDisplays::removeLeftovers())
        log(line);
}

void HostController::installQuitSteps(QuitSequence& quit)
{
    if (quitStepsInstalled_)
        return;
    quitStepsInstalled_ = true;
    QPointer<HostController> self(this);
    quit.fill(QString::fromLatin1(QuitAnchor::hostLeave), QStringLiteral("host rooms"),
        std::chrono::milliseconds(4000), [self](QuitDone done) {
            // No copy goes out to rooms being left.
            ClipboardWatch::stopShared();
            if (self)
                self->leaveRoomsOnQuit(std::chrono::milliseconds(2500));
            if (!stopCapturesOnQuit(std::chrono::milliseconds(1000)) && self)
                self->quitLog("quit: a screen capture did not stop in 1.0s");
            done();
        });
    // After the rooms: "Kovra Mic" goes when this run made it.
    quit.fill(QString::fromLatin1(QuitAnchor::hostLeave), QStringLiteral("Kovra Mic"),
        std::chrono::milliseconds(1500), [self](QuitDone done) {
            if (self && self->services_.hooks.keepMicDevice)
                self->services_.hooks.keepMicDevice(false);
            done();
        });
    // After the rooms: road mode and a changed screen mode go back (no X server undoes them).
    quit.fill(QString::fromLatin1(QuitAnchor::displaysRestore), QStringLiteral("displays"),
        std::chrono::milliseconds(2000), [](QuitDone done) {
            RoadDisplays::restore();
            const auto restored = DisplayModeController::shared().restore("the app quit");
            (void)restored;
            done();
        });
    quit.fill(QString::fromLatin1(QuitAnchor::mediaServer), QStringLiteral("local media servers"),
        std::chrono::milliseconds(2500), [self](QuitDone done) {
            if (self)
                self->stopServerOnQuit(std::chrono::milliseconds(1000));
            done();
        });
}

} // namespace kovra
