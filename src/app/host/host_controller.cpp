#include "app/host/host_controller.h"

#include "app/account/cloud_endpoints.h"
#include "app/account/device_identity.h"
#include "app/account/device_registry.h"
#include "app/account/remote_nudge.h"
#include "app/host/cards/fit_return_prompt.h"
#include "app/host/cards/web_pin_card.h"
#include "app/host/display_keepalive.h"
#include "app/host/fit_return_prompt.h"
#include "app/host/headless_display.h"
#include "app/host/host_legs.h"
#include "app/host/permission_probes.h"
#include "app/host/relay_reaper.h"
#include "app/host/screen_mode_keeper.h"
#include "app/host/virtual_display_bridge.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/app_notifications.h"
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "cable/cable_ports.h"
#include "engine/control/app_windows.h"
#include "engine/control/audio_seat.h"
#include "engine/displays/fit_state.h"
#include "engine/displays/road_displays.h"
#include "engine/input/input_guards.h"
#include "engine/log/engine_log.h"
#include "platform/crypto.h"
#include "platform/mic_device.h"
#include "platform/path_monitor.h"
#include "platform/paths.h"
#include "platform/power_events.h"
#include "platform/screen_capture.h"
#include "platform/thread_handover.h"
#include "platform/virtual_displays.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <qcoro/qcorotimer.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace kovra {

namespace {

bool boolOr(const platform::Defaults& defaults, const char* key, bool fallback)
{
    return defaults.contains(key) ? defaults.boolValue(key) : fallback;
}

const char* word(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::string rawValue(NetMode mode)
{
    return mode == NetMode::tailscale ? "Rozeruva" : "Home";
}

NetMode netModeFrom(const std::optional<std::string>& raw)
{
    return raw && *raw == "Rozeruva" ? NetMode::tailscale : NetMode::wifi;
}

bool classifySignature(const std::optional<SigningInfo>& info)
{
    if (!info)
        return false;
    return (info->flags & SigningInfo::kAdHocFlag) != 0 || !info->teamIdentifier
        || info->teamIdentifier->empty();
}

void logSyncOnQuit(const std::string& text)
{
    const std::string line = isoTimeNow() + " [kovra-desktop] [host] " + text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    kovraLogSync("[host] " + text);
}

HostController::Services HostController::standardServices()
{
    Services s { platform::Defaults::standard() };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    s.ringLines = [] { return DiagLog::shared().lines(); };
    // The grants as the permission kit reads them, so the host, its cards and the kit agree.
    s.permissions = VQPermissionProbes::facility();
    // The X display's shareable content: a display listed proves capture works, while the kit's
    // screen grant holds.
    s.countDisplays = [] {
        if (!VQPermissionProbes::screenRecording())
            return -1;
        try {
            const auto capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11);
            return static_cast<int>(capture->shareableContent(false, true)->displays.size());
        } catch (const std::exception&) {
            return -1;
        }
    };
    s.serverDirectory = QCoreApplication::instance()
        ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
        : std::filesystem::path();
    if (!s.serverDirectory.empty())
        s.fallbackServer = (s.serverDirectory / KOVRA_LIBEXEC_FROM_BIN / "zadivur-server").lexically_normal();
    s.power = platform::createPower();
    s.headless
        = std::make_shared<HeadlessDisplay>(HeadlessDisplay::standardMachine(s.power), s.defaults, s.log);
    s.screenModes = std::make_shared<ScreenModeKeeper>(ViewerDisplay::configuration(), s.log);
    if (const auto* app = QCoreApplication::instance(); app && !app->applicationVersion().isEmpty())
        s.version = app->applicationVersion().toStdString();
    s.environment = platform::currentEnvironment();
    // The device id as the clone guard keeps it (checked once early in the launch).
    auto identity = account::DeviceIdentity::Context::standard();
    identity.defaults = s.defaults;
    s.deviceId = account::DeviceIdentity::id(identity);
    const auto port = [&](const char* key, std::uint16_t fallback) {
        const long long value
            = s.defaults.contains(key) ? static_cast<long long>(s.defaults.integer(key)) : fallback;
        return value > 0 && value < 65536 ? static_cast<std::uint16_t>(value) : fallback;
    };
    s.serverPort = port("host.serverPort", 7880);
    s.gatewayPort = port("host.gatewayPort", 7883);
    s.cablePort = cable::serverPort(s.defaults);
    s.cableRtcPort = cable::rtcTcpPort(s.defaults);
    s.loopbackOnly = s.defaults.boolValue("host.loopbackOnly");
    // The relay service of the build; a stored empty endpoint turns the relay leg off.
    const auto storedRelay = s.defaults.string("cloud.defaultRelayUrl");
    s.relayEndpoint
        = storedRelay && storedRelay->empty() ? std::string() : CloudEndpoints::current().defaultRelayUrl;
    if (const auto* app = QCoreApplication::instance())
        for (const QString& argument : app->arguments().mid(1))
            s.arguments.push_back(argument.toStdString());
    s.bootUptime = [] {
        timespec t {};
        ::clock_gettime(CLOCK_BOOTTIME, &t);
        return double(t.tv_sec);
    };
    s.hooks.needsPermissions
        = [] { viewer::NotificationCenter::shared().post(AppNotifications::needsPermissions); };
    s.hooks.keepMicDevice = [log = s.log](bool hosting) {
        // Made (when the sound server lacks it) for the whole time this machine hosts, and
        // unloaded at stop or quit (a quit step) when it was made here.
        static std::unique_ptr<platform::MicDeviceProvision> device;
        if (!hosting)
            device.reset();
        else if (!device)
            device = platform::provideMicDevice(
                std::nullopt, [log](const std::string& line) { log("viewer mic: " + line); });
    };
    s.hooks.joinLeg = publisherLegStarter({ s.loopbackOnly, std::string() });
    s.hooks.registerDevice = DeviceRegistry::registerDevice;
    s.hooks.registerAwaiting = DeviceRegistry::registerAwaiting;
    s.lastRegisterAt = DeviceRegistry::lastRegisterAt;
    s.hooks.publishLanHint
        = [](const std::vector<std::string>& ips, int port) { LanHint::publish(ips, port); };
    s.yieldReason = [] { return PointerYield::yieldReason(); };
    // The server this host launches (beside the app or the installed one), so its orphans are ours.
    const std::filesystem::path ourServer
        = chooseServerExecutable(s.serverDirectory, s.fallbackServer, ::getuid())
              .value_or(s.serverDirectory / "zadivur-server");
    s.reapOrphans = [ourServer, log = s.log](std::uint16_t serverPort) {
        ReapContext context;
        context.serverPort = serverPort;
        context.self = ::getpid();
        context.uid = ::getuid();
        context.ourServer = ourServer;
        std::error_code error;
        context.ourApp = std::filesystem::read_symlink("/proc/self/exe", error);
        const ProcTree tree;
        return reapOrphanedRelays(tree, context, realProcessKiller(tree), log);
    };
    return s;
}

HostController& HostController::shared()
{
    static HostController* controller = [] {
        auto services = standardServices();
        auto* made = new HostController(std::move(services));
        // Every change of the audio seat goes to the log.
        KovraAudioSeat::shared().observe([](std::optional<KovraAudioClaim> holder) {
            DiagLog::shared().log(
                "audio seat: " + (holder ? "held by " + rawValue(*holder) : std::string("free")));
        });
        made->installScreenHooks();
        // Screens shaped for viewers are RandR monitors where the X server can widen its
        // framebuffer, simulated elsewhere (or always, with "host.virtualDisplays" = "sim").
        const bool simulated = platform::Defaults::standard().string("host.virtualDisplays") == "sim";
        const auto screens = platform::makeVirtualDisplays(
            simulated ? platform::VirtualDisplaysBackend::sim : platform::VirtualDisplaysBackend::automatic);
        FitState::shared().useDisplays(screens);
        // A fit screen saves and puts back the windows of the person's applications.
        FitState::shared().useWorkspace(platform::makeWorkspace(platform::WorkspaceBackend::x11));
        // The person at this machine coming back while a fit screen is up is asked (or told).
        FitReturnAnswers::shared().install();
        VirtualDisplayBridge::useBackend(screens);
        // The screen a viewer's device is fitted to is this host's own stand-in screen.
        if (HeadlessDisplay* headless = made->headless())
            ViewerDisplay::setProvider(headless->provider());
        QPointer<HostController> weak(made);
        RemoteNudge::setPerform([weak](std::string action) -> QCoro::Task<std::pair<bool, std::string>> {
            if (!weak)
                co_return std::pair<bool, std::string> { false, "host controller gone" };
            co_return weak->performNudge(action);
        });
        return made;
    }();
    return *controller;
}

HostController::HostController(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
    , pairingID_(QUuid::createUuid())
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
    if (!services_.quitLog)
        services_.quitLog = logSyncOnQuit;
    // Hosting stops: the person's windows and screens come back as they were.
    if (!services_.hooks.restoreViewerChanges)
        services_.hooks.restoreViewerChanges = [] {
            MacTakeover::shared().restore();
            PhoneShape::shared().restore();
            RoadDisplays::restore();
        };
    if (!services_.hooks.showWebPin)
        services_.hooks.showWebPin = ui::WebPinCard::present;
    const platform::Defaults& d = services_.defaults;
    mode_ = netModeFrom(d.string("netmode"));
    lanEnabled_ = boolOr(d, "lan_enabled", true);
    hostShareable_ = boolOr(d, "hostmode.shareable", true);
    hostIsolated_ = d.boolValue("hostmode.isolated");
    accountPairing_ = boolOr(d, "hostmode.accountPairing", true);
    const std::string tag = platform::crypto::randomBytes(2);
    char text[8];
    std::snprintf(text, sizeof text, "%04x",
        (static_cast<unsigned char>(tag[0]) << 8) | static_cast<unsigned char>(tag[1]));
    relayLaunchTag_ = text;
    room_ = "kovra-" + services_.deviceId;
    keepalive_
        = std::make_unique<DisplayKeepalive>(services_.power, services_.log, services_.timings.keepaliveTick);
    cannotHoldGrants_ = classifySignature(services_.signing);
    refreshPermissions(cannotHoldGrants_);
    startNudgeLaneWatchdog();
}

HostController::~HostController()
{
    *alive_ = false;
}

void HostController::log(const std::string& line) const
{
    services_.log(line);
}

void HostController::quitLog(const std::string& line) const
{
    services_.quitLog(line);
}

void HostController::setPublishing(bool value)
{
    if (publishing_ == value)
        return;
    publishing_ = value;
    if (value) {
        notPublishingReason_.clear();
        notPublishingAdvice_.clear();
        missingPart_.clear(); // sharing after all (another leg): nothing to say is missing
    }
    Q_EMIT stateChanged();
}

void HostController::setStatus(std::string value)
{
    if (status_ == value)
        return;
    status_ = std::move(value);
    Q_EMIT stateChanged();
}

std::vector<std::string> HostController::webLinks() const
{
    if (!webURL_ || !webPIN_)
        return {};
    std::vector<std::string> links { *webURL_ + "/?pin=" + *webPIN_ };
    if (lanIP_) {
        std::string byAddress
            = "http://" + *lanIP_ + ":" + std::to_string(services_.gatewayPort) + "/?pin=" + *webPIN_;
        if (byAddress != links.front())
            links.push_back(std::move(byAddress));
    }
    return links;
}

void HostController::setLanIP(std::optional<std::string> value)
{
    if (value) {
        lanGoneSince_.reset();
        lanDownKeptLogged_ = false;
    } else if (lanIP_) {
        lanGoneSince_ = std::chrono::steady_clock::now();
    }
    lanIP_ = std::move(value);
    Q_EMIT stateChanged();
}

HostController::Phase HostController::phase() const
{
    if (!publishing_)
        return Phase::off;
    return viewers_ > 0 ? Phase::viewed : Phase::ready;
}

std::string HostController::phoneURL() const
{
    return "ws://" + lanIP_.value_or("127.0.0.1") + ":" + std::to_string(services_.serverPort);
}

// ---- settings

void HostController::guardedRestartForSetting()
{
    if (beginRestartGuard("restart")) {
        auto task = restartTask(cableNodeIP_);
        (void)task; // runs on; the guard's flag tells when it ended
    }
}

void HostController::setMode(NetMode value)
{
    // Every assignment is stored and, while hosting, restarts it (even with the same mode).
    mode_ = value;
    services_.defaults.setString("netmode", rawValue(value));
    Q_EMIT stateChanged();
    if (publishing_)
        guardedRestartForSetting();
}

void HostController::setLanEnabled(bool value)
{
    if (lanEnabled_ == value)
        return;
    lanEnabled_ = value;
    services_.defaults.setBool("lan_enabled", value);
    log(std::string("lan toggle → ") + (value ? "on" : "off (relay-only test mode)"));
    Q_EMIT stateChanged();
    if (publishing_ || serverNodeIP_)
        guardedRestartForSetting();
}

void HostController::setHostShareable(bool value)
{
    if (hostShareable_ == value)
        return;
    hostShareable_ = value;
    services_.defaults.setBool("hostmode.shareable", value);
    log(std::string("hostmode: shareable → ") + word(value));
    Q_EMIT stateChanged();
    if (value) {
        if (publishing_)
            virtualDisplayID_ = ensureHostScreen();
        return;
    }
    if (HeadlessDisplay* screens = services_.headless.get(); screens && screens->active != 0)
        screens->destroy();
    virtualDisplayID_ = 0;
}

void HostController::setHostIsolated(bool value)
{
    if (hostIsolated_ == value)
        return;
    hostIsolated_ = value;
    services_.defaults.setBool("hostmode.isolated", value);
    log(std::string("hostmode: isolated → ") + word(value));
    Q_EMIT stateChanged();
    if (publishing_)
        guardedRestartForSetting();
}

void HostController::setAccountPairing(bool value)
{
    if (accountPairing_ == value)
        return;
    accountPairing_ = value;
    services_.defaults.setBool("hostmode.accountPairing", value);
    log(std::string("hostmode: accountPairing → ") + word(value));
    Q_EMIT stateChanged();
    if (services_.hooks.registerDevice)
        services_.hooks.registerDevice();
}

void HostController::setViewers(int value)
{
    const int old = viewers_;
    viewers_ = value;
    if (value == 0) {
        noneWatchingSince_.reset();
        FitReturnPrompt::dismiss();
    }
    handleViewerTransition(old, value);
    Q_EMIT stateChanged();
}

void HostController::handleViewerTransition(int from, int to)
{
    const Hooks& h = services_.hooks;
    if (from == 0 && to > 0) {
        if (!sessionActive_) {
            sessionActive_ = true;
            sessionStart_ = std::chrono::system_clock::now();
            log("session: started (" + std::to_string(to) + " viewer)");
        }
        if (h.displayKeepaliveStart)
            h.displayKeepaliveStart();
        else
            keepalive_->start();
    } else if (from > 0 && to == 0) {
        if (h.schedulePostSessionUpload)
            h.schedulePostSessionUpload();
        else
            schedulePostSessionUpload();
        if (h.displayKeepaliveStop)
            h.displayKeepaliveStop();
        else
            keepalive_->stop();
        if (h.armUpdateWhenIdle)
            h.armUpdateWhenIdle("the last viewer left this computer");
    }
}

// ---- grants

void HostController::refreshPermissions(bool cannotHoldGrants)
{
    if (services_.heroShotActive) {
        screenOK_ = true;
        axOK_ = true;
        Q_EMIT stateChanged();
        return;
    }
    const auto& permissions = services_.permissions;
    if (permissions && permissions->accessibilityTrusted())
        confirmedAXAccess_ = true;
    axOK_ = confirmedAXAccess_;
    screenOK_ = (permissions && permissions->screenCapturePreflight()) || confirmedScreenAccess_;
    Q_EMIT stateChanged();
    if (cannotHoldGrants) {
        if (loggedScreenProbeSuppression_)
            return;
        loggedScreenProbeSuppression_ = true;
        log(std::string("permissions: not running the screen-list probe — this build is unsigned, so it "
                        "holds no grant of its own and the probe would change nothing (screenOK=")
            + word(screenOK_) + " axOK=" + word(axOK_) + "). Run the signed, installed copy.");
        return;
    }
    if (!services_.countDisplays)
        return;
    // The display list is read off the main thread; the answer comes back to it.
    QPointer<HostController> self(this);
    auto count = services_.countDisplays;
    QThreadPool::globalInstance()->start(platform::handedOver([self, count] {
        const int displays = count();
        if (displays <= 0)
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), platform::handedOver([self] {
            if (!self)
                return;
            self->confirmedScreenAccess_ = true;
            self->screenOK_ = true;
            Q_EMIT self->stateChanged();
        }),
            Qt::QueuedConnection);
    }));
}

void HostController::pollPermissions()
{
    auto task = permissionPoll(++permissionPollGeneration_);
    (void)task;
}

QCoro::Task<> HostController::permissionPoll(std::uint64_t generation)
{
    QPointer<HostController> self(this);
    const bool baseScreen = screenOK_;
    const bool baseAX = axOK_;
    const Timings timings = services_.timings;
    for (int pass = 1; pass <= timings.permissionPollPasses; ++pass) {
        co_await QCoro::sleepFor(timings.permissionPollPass);
        // A newer poll replaced this one: it ends without a line.
        if (!self || generation != permissionPollGeneration_)
            co_return;
        refreshPermissions(cannotHoldGrants_);
        if (screenOK_ != baseScreen || axOK_ != baseAX)
            log(std::string("permissions: grant observed — screenOK=") + word(screenOK_)
                + " axOK=" + word(axOK_));
        if (screenOK_ && !publishing_) {
            log("permissions: screen granted → starting");
            startLegs();
            if (!self || generation != permissionPollGeneration_)
                co_return;
        }
        if (screenOK_ && axOK_)
            co_return;
    }
    log(std::string("permissions: poll ended — screenOK=") + word(screenOK_) + " axOK=" + word(axOK_));
}

} // namespace kovra
