#include "app/agent/agent_interface.h"

#include "app/agent/agent_peer.h"
#include "app/agent/agent_token.h"
#include "app/lock/lock_controller.h"
#include "engine/agent/push_sender.h"
#include "engine/agent/window_still.h"
#include "engine/input/input_clocks.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/agent_watch.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/accessibility.h"
#include "platform/event_poster.h"
#include "platform/main_hop.h"
#include "platform/screen_capture.h"
#include "platform/screen_locker.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

#include <cstdio>
#include <unistd.h>

namespace kovra {

AgentInterface& AgentInterface::shared()
{
    static auto* agent = new AgentInterface; // lives to the end of the process
    return *agent;
}

std::uint16_t AgentInterface::port() const
{
    return listener_ ? listener_->port() : 0;
}

std::vector<platform::WorkspaceApp> AgentInterface::runningApps()
{
    std::lock_guard guard(desktopLock_);
    return workspace_ ? workspace_->runningApplications() : std::vector<platform::WorkspaceApp> {};
}

std::optional<std::string> AgentInterface::frontmostBundle()
{
    std::optional<std::uint32_t> focused;
    std::optional<platform::ServerWindow> window;
    {
        std::lock_guard guard(desktopLock_);
        if (!windows_)
            return std::nullopt;
        focused = windows_->focusedWindow();
        if (focused)
            window = windows_->window(*focused);
    }
    if (!window)
        return std::nullopt;
    for (const auto& app : runningApps())
        if (app.processId == window->processId)
            return app.bundleId;
    return std::nullopt;
}

void AgentInterface::start()
{
    {
        std::lock_guard guard(lock_);
        if (started_)
            return;
        started_ = true;
    }
    const auto config = AgentSessionWatch::loadConfig();
    if (!config.enabled)
        return;
    windows_ = platform::makeWindowServer(platform::WindowServerBackend::x11);
    workspace_ = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    try {
        capture_ = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11);
    } catch (const platform::CaptureError&) {
        capture_.reset();
    }
    locker_ = platform::createScreenLocker();
    poster_ = platform::EventPoster::openX11();
    // Presence counts a person's hands at this computer only: injected input never makes one.
    HardwareInputClock::start();
    const double watchingSince = uptimeSeconds();

    AgentVerbs::Services s;
    s.switchPath = AgentSwitch::path().string();
    s.tokenPath = AgentToken::path().string();
    s.token = [] { return AgentToken::current(); };
    // Hands never seen since the tap started: idle at least since then, not "forever" (a person
    // may have typed just before the launch).
    s.idleSeconds = [watchingSince]() -> std::optional<double> {
        const auto since = HardwareInputClock::sinceHandsNow();
        if (since && *since >= HardwareInputClock::neverSeen)
            return uptimeSeconds() - watchingSince;
        return since;
    };
    s.screenLocked = [this] {
        return KovraLockController::engagedNow() || (locker_ && locker_->isLocked().value_or(false));
    };
    s.cursor = [this]() -> std::optional<platform::DesktopPoint> {
        return poster_ ? poster_->pointerLocation() : std::nullopt;
    };
    s.windows = [this]() -> std::optional<std::vector<platform::ServerWindow>> {
        std::lock_guard guard(desktopLock_);
        return windows_ ? windows_->windows() : std::nullopt;
    };
    s.focusedWindow = [this]() -> std::optional<std::uint32_t> {
        std::lock_guard guard(desktopLock_);
        return windows_ ? windows_->focusedWindow() : std::nullopt;
    };
    s.runningApps = [this] { return runningApps(); };
    s.capture = [this](const AgentVerbs::CaptureAsk& ask, const AgentVerbs::Done& done) {
        if (!capture_)
            return done(AgentResponse::fail(500, "capture failed: no X display to capture"));
        std::optional<platform::CaptureRect> frame;
        {
            std::lock_guard guard(desktopLock_);
            if (windows_)
                if (const auto w = windows_->window(ask.windowId))
                    frame = w->frame;
        }
        done(WindowStill::take(
            *capture_, ask, frame, CaptureExclusions::windowIDs(), std::chrono::seconds(5)));
    };
    s.onMain = [](std::chrono::milliseconds limit, std::function<AgentResponse()> verb) {
        auto outcome = platform::MainHop::run(limit, std::move(verb));
        using Kind = platform::HopOutcome<AgentResponse>::Kind;
        if (outcome.kind == Kind::ran)
            return *outcome.value;
        if (outcome.kind == Kind::notRun)
            return AgentResponse::fail(
                503, "Kovra's main thread did not take this action in time, so nothing was done");
        return AgentResponse::fail(
            504, "the action started but had not finished in time; its outcome is unknown");
    };
    s.audit = &AgentAudit::shared();
    s.ownPid = std::int32_t(::getpid());
    s.log = [](const std::string& line) { std::fprintf(stderr, "agentverbs: %s\n", line.c_str()); };
    verbs_ = std::make_unique<AgentVerbs>(std::move(s));

    AgentSessionWatch::Services w;
    // Viewers see every report; the person's phones hear of needs-input and done alone.
    w.deliver = [](const AgentStateEvent& event, bool dataOnly) {
        AgentWatch::shared().deliver(event);
        if (!dataOnly)
            PushSender::shared().pushAgentEvent(event);
    };
    w.log = [](const std::string& line) { log(line); };
    w.frontmostBundle = [this] { return frontmostBundle(); };
    w.runningApp = [this](const std::string& bundle) -> std::optional<std::int32_t> {
        for (const auto& app : runningApps())
            if (app.bundleId == bundle)
                return app.processId;
        return std::nullopt;
    };
    // Terminal text is read through the accessibility layer's simulation: nothing on this desktop
    // reads another program's window text yet, so the scan sees none and only hook posts report.
    auto terminalText = std::make_shared<platform::SimAccessibility>();
    w.windowTextTail = [terminalText](std::int32_t pid) { return terminalText->windowText(pid); };
    w.now = [] { return uptimeSeconds(); };
    watch_ = std::make_unique<AgentSessionWatch>(config, std::move(w));

    AgentListener::Options o;
    o.port = config.port;
    o.request = [this](std::string bytes, std::function<void(std::string)> reply) {
        verbs_->handle(bytes, std::move(reply));
    };
    o.hook = [this](const std::string& text) { return watch_->handleHook(text); };
    o.peerAllowed = [](std::uint16_t peer, std::uint16_t ours) { return AgentPeer::sameUser(peer, ours); };
    o.log = [](const std::string& line) { log(line); };
    o.ready = [] { AgentToken::current(); };
    listener_ = std::make_unique<AgentListener>(std::move(o));
    listener_->start(); // a port that is not ours is logged; the watch still scans
    watch_->startScan();
    PushSender::shared(); // reads its settings and the phones' registrations now
    log("agentwatch: started (hook 127.0.0.1:" + std::to_string(config.port) + ", AX scan "
        + std::to_string(static_cast<long long>(config.scanInterval)) + "s, "
        + std::to_string(config.terminals.size()) + " terminal apps)");
}

} // namespace kovra
