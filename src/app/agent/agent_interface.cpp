#include "app/agent/agent_interface.h"

#include "app/agent/agent_peer.h"
#include "app/agent/agent_token.h"
#include "app/agent/control_verbs.h"
#include "app/agent/own_elements.h"
#include "app/agent/screen_control.h"
#include "app/lock/lock_controller.h"
#include "engine/agent/push_sender.h"
#include "engine/agent/screen_control_policy.h"
#include "engine/agent/window_still.h"
#include "engine/input/input_clocks.h"
#include "engine/log/engine_log.h"
#include "engine/publisher/agent_watch.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/document_scripting.h"
#include "platform/event_poster.h"
#include "platform/main_hop.h"
#include "platform/process_table.h"
#include "platform/screen_capture.h"
#include "platform/screen_locker.h"
#include "platform/thread_handover.h"
#include "platform/window_elements.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kovra {

namespace {

// When a process started, in seconds since 1970 (its start tick after boot plus the boot time).
double processStart(int32_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) { }
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
        return 0;
    std::ifstream boot("/proc/stat");
    std::string line;
    double btime = 0;
    while (std::getline(boot, line))
        if (line.rfind("btime ", 0) == 0)
            btime = std::stod(line.substr(6));
    return btime + double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// The main-thread hop's outcome as the agent reads it.
AgentResponse ownMainReply(platform::HopOutcome<AgentResponse> outcome, std::chrono::milliseconds limit)
{
    using Kind = platform::HopOutcome<AgentResponse>::Kind;
    const std::string n = std::to_string(std::llround(double(limit.count()) / 1000.0));
    if (outcome.kind == Kind::ran) {
        AgentResponse r = *outcome.value;
        r.json["ownProcess"] = true;
        return r;
    }
    if (outcome.kind == Kind::notRun)
        return AgentResponse::fail(503,
            "Kovra's own main thread was busy for " + n
                + " s, so the action on Kovra's own window was withdrawn and nothing was done; ask again",
            { { "ownProcess", true }, { "notRun", true } });
    return AgentResponse::fail(504,
        "the action on Kovra's own window started and had not finished after " + n
            + " s; its outcome is unknown",
        { { "ownProcess", true }, { "unconfirmed", true } });
}

} // namespace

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
    idle_ = [watchingSince]() -> std::optional<double> {
        const auto since = HardwareInputClock::sinceHandsNow();
        if (since && *since >= HardwareInputClock::neverSeen)
            return uptimeSeconds() - watchingSince;
        return since;
    };
    s.idleSeconds = idle_;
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
    // The backend for other programs is made just below (plugActingVerbs), before any request.
    s.accessibility = [this] {
        return others_ ? others_->refusal(0) : std::string("the accessibility bus is not open yet");
    };
    s.capture = [this](const AgentVerbs::CaptureAsk& ask, const AgentVerbs::Done& done) {
        if (!capture_)
            return done(AgentResponse::fail(500, "capture failed: no X display to capture"));
        // Only a window the windows verb lists (the window manager's clients): never the root, a
        // frame or another window that holds others, whose picture holds whatever lies in it.
        std::optional<platform::CaptureRect> frame;
        {
            std::lock_guard guard(desktopLock_);
            if (const auto listed = windows_ ? windows_->windows() : std::nullopt)
                for (const auto& w : *listed)
                    if (w.windowId == ask.windowId)
                        frame = w.frame;
        }
        done(WindowStill::take(
            *capture_, ask, frame, CaptureExclusions::windowIDs(), std::chrono::seconds(5)));
    };
    s.onMain = [](std::chrono::milliseconds limit, std::function<AgentResponse()> verb) {
        return ownMainReply(platform::MainHop::run(limit, std::move(verb)), limit);
    };
    s.audit = &AgentAudit::shared();
    s.ownPid = std::int32_t(::getpid());
    s.log = [](const std::string& line) { std::fprintf(stderr, "agentverbs: %s\n", line.c_str()); };
    verbs_ = std::make_unique<AgentVerbs>(std::move(s));
    plugActingVerbs();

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
    // A terminal's screen as its program exposes it on the accessibility bus (VTE's and Konsole's
    // text); a terminal that exposes none is reported only by its hooks.
    w.windowTextTail = [others = others_](std::int32_t pid) { return others->windowText(pid); };
    w.now = [] { return uptimeSeconds(); };
    watch_ = std::make_unique<AgentSessionWatch>(config, std::move(w));

    AgentListener::Options o;
    o.port = config.port;
    o.request
        = [this](std::string bytes, AgentVerbs::ReplyTo reply) { verbs_->handle(bytes, std::move(reply)); };
    // Screen control's answer waits for the person: its connection outlasts the consent panel.
    o.replyLimitFor = [](const std::string& request) {
        return ControlVerbs::replyLimitFor(request, ScreenControlPolicy::consentTimeout);
    };
    o.hook = [this](const std::string& text) { return watch_->handleHook(text); };
    o.peerAllowed = [](std::uint16_t peer, std::uint16_t ours) { return AgentPeer::sameUser(peer, ours); };
    o.peerProcesses = [](const std::vector<std::uint16_t>& peers, std::uint16_t ours) {
        return AgentPeer::processesOf(peers, ours);
    };
    o.log = [](const std::string& line) { log(line); };
    o.ready = [] { AgentToken::current(); };
    listener_ = std::make_unique<AgentListener>(std::move(o));
    listener_->start(); // a port that is not ours is logged; the watch still scans
    watch_->startScan();
    PushSender::shared(); // reads its settings and the phones' registrations now
    log("agentwatch: started (hook 127.0.0.1:" + std::to_string(config.port) + ", accessibility scan every "
        + std::to_string(static_cast<long long>(config.scanInterval)) + "s, "
        + std::to_string(config.terminals.size()) + " terminal apps)");
}

void AgentInterface::plugActingVerbs()
{
    const int32_t ownPid = int32_t(::getpid());
    const auto target = [this](const nlohmann::json& args) -> std::optional<std::pair<int32_t, std::string>> {
        const auto t = AgentVerbs::targetPID(args, runningApps());
        if (!t)
            return std::nullopt;
        return std::make_pair(t->pid, t->bundle.value_or(""));
    };
    const auto frontmost = [this] { return frontmostBundle().value_or(""); };
    const auto agentLog
        = [](const std::string& line) { std::fprintf(stderr, "agentverbs: %s\n", line.c_str()); };

    // Other programs' element trees over the desktop's accessibility bus; this app's own widgets.
    others_ = platform::desktopWindowElements();
    ElectronAX::Services e;
    e.launch = [this](int32_t pid) -> std::optional<ElectronAX::Launch> {
        for (const auto& app : runningApps())
            if (app.processId == pid) {
                ElectronAX::Launch launch;
                launch.bundleID = app.bundleId;
                if (const auto exe = platform::ProcessTable::executable(pid))
                    launch.bundleURL = std::filesystem::path(*exe).parent_path();
                launch.launchedAt = processStart(pid);
                return launch;
            }
        return std::nullopt;
    };
    if (const char* marker = std::getenv("KOVRA_AX_ELECTRON_MARKER"); marker && *marker)
        e.marker = marker;
    else
        e.marker = "resources/app.asar";
    e.env = [] {
        std::map<std::string, std::string> env;
        if (const char* v = std::getenv(ElectronAX::envKey))
            env[ElectronAX::envKey] = v;
        return env;
    };
    AgentElements::Services el;
    el.elements = std::make_shared<OwnElements>(ownPid, others_);
    el.electron = std::make_shared<ElectronAX>(std::move(e));
    el.ownPid = ownPid;
    el.target = target;
    el.frontmostBundle = frontmost;
    el.auditNames = [] { return AgentSwitch::flag(AgentSwitch::read(), "auditNames"); };
    el.windows = [this]() -> std::optional<std::vector<platform::ServerWindow>> {
        std::lock_guard guard(desktopLock_);
        return windows_ ? windows_->windows() : std::nullopt;
    };
    el.onMain = [](std::chrono::milliseconds limit, std::function<void()> work) {
        return platform::MainHop::run(limit, std::move(work)).ran();
    };
    el.log = agentLog;
    elements_ = std::make_unique<AgentElements>(std::move(el));

    AgentInput::Services in;
    in.elements = elements_.get();
    in.poster = poster_;
    in.server = platform::makeWindowServer(platform::WindowServerBackend::x11);
    in.target = target;
    in.idleSeconds = idle_;
    in.screenLocked = [this] {
        return KovraLockController::engagedNow() || (locker_ && locker_->isLocked().value_or(false));
    };
    in.switches = [] { return AgentSwitch::read(); };
    in.leases = &ControlLeaseStore::shared();
    in.barFrame = [] { return ScreenControl::barFrameCG(); };
    in.moveBar = [] {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app,
                platform::handedOver([] { ScreenControl::shared().moveBarToOtherEdge(); }),
                Qt::QueuedConnection);
    };
    in.actLock = [this](int32_t pid) { return verbs_->actLock(pid); };
    in.onMain = [](std::chrono::milliseconds limit, std::function<AgentResponse()> verb) {
        return ownMainReply(platform::MainHop::run(limit, std::move(verb)), limit);
    };
    in.log = agentLog;
    in.canPost = poster_ != nullptr;
    input_ = std::make_unique<AgentInput>(std::move(in));

    AgentDocs::Services d;
    d.scripting = platform::desktopDocumentScripting();
    d.target = target;
    d.frontmostBundle = frontmost;
    d.log = agentLog;
    d.protectedFolder = AgentSwitch::path().parent_path();
    docs_ = std::make_unique<AgentDocs>(std::move(d));

    ScreenControl::Services sc;
    sc.idleSeconds = idle_;
    sc.screenLocked = [this] {
        return KovraLockController::engagedNow() || (locker_ && locker_->isLocked().value_or(false));
    };
    sc.log = agentLog;
    sc.canWatch = [] { return KeyCounter::keyDowns().has_value(); };
    sc.pointer = [this]() -> std::optional<platform::DesktopPoint> {
        return poster_ ? poster_->pointerLocation() : std::nullopt;
    };
    sc.consentSeconds = ScreenControlPolicy::consentTimeout; // the listener's limit follows it
    ScreenControl::shared().configure(std::move(sc));

    auto* v = verbs_.get();
    v->setVerb("ax/find", [this](const nlohmann::json& a) { return elements_->axFind(a); });
    v->setVerb(
        "ax/press", [this](const nlohmann::json& a) { return elements_->axAct(a, std::nullopt, "AXPress"); });
    v->setVerb("ax/set", [this](const nlohmann::json& a) {
        return elements_->axAct(a, a.value("value", std::string()), "AXPress");
    });
    v->setVerb("ax/action", [this](const nlohmann::json& a) {
        return elements_->axAct(a, std::nullopt, a.value("action", std::string("AXPress")));
    });
    v->setVerb("menu", [this](const nlohmann::json& a) { return elements_->menu(a); });
    v->setVerb("click", [this](const nlohmann::json& a) { return input_->clickVerb(a); });
    v->setVerb("type", [this](const nlohmann::json& a) { return input_->type(a); });
    v->setVerb("key", [this](const nlohmann::json& a) { return input_->key(a); });
    v->setVerb("doc/list", [this](const nlohmann::json& a) { return docs_->docList(a); });
    v->setVerb("doc/save", [this](const nlohmann::json& a) { return docs_->docSave(a); });
    ControlVerbs::plug(*v);
}

} // namespace kovra
