// The window host: construction and wiring, the platform it runs on, start and stop, the
// viewer's requests, input audit lines and the release-everything paths.
#include "engine/coherence/coherence_host.h"

#include "engine/input/serial_timer_queue.h"
#include "platform/defaults.h"
#include "platform/workspace.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <cmath>
#include <cstdio>
#include <thread>

namespace kovra::coherence {

using Clock = std::chrono::steady_clock;

namespace {

// Applications by process id, from the workspace; refreshed when an unknown process shows up
// (at most once a second), forgotten when its process is gone.
class AppDirectory {
public:
    explicit AppDirectory(std::shared_ptr<platform::Workspace> workspace)
        : workspace_(std::move(workspace))
    {
    }

    std::optional<AppFacts> lookup(int32_t pid)
    {
        std::error_code ec;
        if (pid <= 0 || !std::filesystem::exists("/proc/" + std::to_string(pid), ec))
            return std::nullopt;
        std::lock_guard guard(lock_);
        auto it = apps_.find(pid);
        if (it == apps_.end() && workspace_ && Clock::now() - lastRefresh_ > std::chrono::seconds(1)) {
            lastRefresh_ = Clock::now();
            apps_.clear();
            for (const auto& app : workspace_->runningApplications()) {
                AppFacts facts { app.bundleId.value_or(""), app.name.value_or("") };
                apps_[app.processId] = { facts, app.bundlePath };
            }
            it = apps_.find(pid);
        }
        if (it != apps_.end())
            return it->second.first;
        // A process the workspace does not list yet: its executable names it.
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return AppFacts { ec ? std::string() : exe.filename().string(),
            ec ? std::string() : exe.filename().string() };
    }

    std::optional<std::filesystem::path> bundlePath(int32_t pid)
    {
        std::lock_guard guard(lock_);
        auto it = apps_.find(pid);
        return it == apps_.end() ? std::nullopt : it->second.second;
    }

private:
    std::shared_ptr<platform::Workspace> workspace_;
    std::mutex lock_;
    std::map<int32_t, std::pair<AppFacts, std::optional<std::filesystem::path>>> apps_;
    Clock::time_point lastRefresh_ {};
};

// Lets go of a worker from a thread other than its own.
void releaseQueue(std::shared_ptr<SerialTimerQueue>& queue)
{
    if (queue && queue->isCurrent())
        std::thread([q = std::move(queue)]() mutable { q.reset(); }).detach();
    queue.reset();
}

} // namespace

CoherencePlatform CoherencePlatform::live(const std::string& displayName)
{
    CoherencePlatform p;
    p.server = platform::makeWindowServer(platform::WindowServerBackend::x11, displayName);
    p.poster = platform::EventPoster::openX11(displayName);
    // The press tier reads controls over the desktop's accessibility bus (the process's one).
    if (displayName.empty() && QCoreApplication::instance())
        p.elements = platform::desktopWindowElements();
    auto workspace = platform::makeWorkspace(platform::WorkspaceBackend::x11, displayName);
    auto directory = std::make_shared<AppDirectory>(workspace);
    p.apps = [directory](int32_t pid) { return directory->lookup(pid); };
    std::shared_ptr<platform::ScreenCapture> capture;
    try {
        capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, displayName);
    } catch (const std::exception&) {
    }
    p.makeCapture = [capture](uint32_t windowID) -> std::shared_ptr<WindowCapture> {
        return std::make_shared<WindowStreamer>(windowID, capture);
    };
    // Teleport displays where the X server can widen its screen; elsewhere none is offered.
    std::shared_ptr<platform::VirtualDisplays> screens
        = platform::makeVirtualDisplays(platform::VirtualDisplaysBackend::x11, displayName);
    std::shared_ptr<platform::Displays> desktop;
    if (screens) {
        try {
            desktop = platform::makeDisplays(platform::DisplaysBackend::x11, displayName);
        } catch (const std::exception&) {
        }
    }
    p.virtualDisplaysAvailable = screens && desktop;
    std::shared_ptr<platform::Displays> layout;
    try {
        layout = platform::makeDisplays(platform::DisplaysBackend::x11, displayName);
    } catch (const std::exception&) {
    }
    if (layout)
        p.screens = [layout] {
            std::vector<platform::CaptureRect> out;
            for (const uint32_t id : layout->activeDisplays())
                if (const auto b = layout->bounds(id))
                    out.push_back(*b);
            return out;
        };
    p.makeVirtualDisplay = [screens, desktop](const DeviceProfile& device, std::string& note) {
        return VirtualDisplay::make(device, "Kovra Teleport", screens, note, desktop);
    };
    p.reopenApp = [directory, workspace](int32_t pid) {
        const auto path = directory->bundlePath(pid);
        if (!path || path->extension() != ".desktop" || !workspace)
            return false;
        return !workspace->open(*path).has_value();
    };
    return p;
}

std::string_view CoherenceHost::audit(OnScreenRung rung)
{
    switch (rung) {
    case OnScreenRung::alreadyOn:
        return "was already on screen";
    case OnScreenRung::unhidden:
        return "unhid the app";
    case OnScreenRung::activated:
        return "activated the app";
    case OnScreenRung::launchServices:
        return "re-opened the app through LaunchServices";
    case OnScreenRung::noneWorked:
        return "COULD NOT bring it on screen (unhide, activate and LaunchServices all tried)";
    case OnScreenRung::noApp:
        return "NOT MEASURED: no running application for that pid";
    case OnScreenRung::escalationOff:
        return "did NOT escalate (KovraNoForegroundEscalation is set)";
    case OnScreenRung::throttled:
        return "did NOT escalate (this app was already foregrounded in the last minute)";
    }
    return {};
}

std::shared_ptr<CoherenceHost> CoherenceHost::create(
    std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform)
{
    auto host
        = std::shared_ptr<CoherenceHost>(new CoherenceHost(std::move(bundleFilter), std::move(platform)));
    host->wire();
    return host;
}

CoherenceHost::CoherenceHost(std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform)
    : platform_(std::move(platform))
    , tracker_(WindowTracker::create(platform_.server, platform_.apps, std::move(bundleFilter)))
    , router_(std::make_unique<WindowInputRouter>(platform_.poster, platform_.server))
    , inputQueue_(std::make_shared<SerialTimerQueue>("coherence.input"))
    , attachQueue_(std::make_shared<SerialTimerQueue>("coherence.attach"))
    , reshapeQueue_(std::make_shared<SerialTimerQueue>("coherence.reshape"))
    , stopQueue_(std::make_shared<SerialTimerQueue>("coherence.stop"))
{
    const auto settings = platform::Defaults::standard();
    router_->mouseDelivery = mouseDeliveryFrom(settings.string("KovraWindowMouseDelivery").value_or("hid"));
    router_->policy = focusPolicyFrom(settings.string("KovraWindowFocusPolicy").value_or("whateverWorks"));
    router_->axTier = !settings.contains("KovraWindowAXTier") || settings.boolValue("KovraWindowAXTier");
    router_->setElements(platform_.elements);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        router_->doubleClickInterval
            = std::chrono::milliseconds(app->styleHints()->mouseDoubleClickInterval());
}

CoherenceHost::~CoherenceHost()
{
    tracker_->stop();
    releaseQueue(inputQueue_);
    releaseQueue(attachQueue_);
    releaseQueue(reshapeQueue_);
    releaseQueue(stopQueue_);
}

void CoherenceHost::wire()
{
    const std::weak_ptr<CoherenceHost> weak = weak_from_this();
    WindowInputRouter::Providers providers;
    providers.frame = [weak](uint32_t id) -> std::optional<WireRect> {
        auto self = weak.lock();
        if (!self)
            return std::nullopt;
        auto w = self->tracker_->knownWindow(id);
        return w ? std::optional<WireRect>(w->frame) : std::nullopt;
    };
    providers.pid = [weak](uint32_t id) -> std::optional<int32_t> {
        auto self = weak.lock();
        if (!self)
            return std::nullopt;
        auto w = self->tracker_->knownWindow(id);
        return w ? std::optional<int32_t>(w->pid) : std::nullopt;
    };
    providers.picture = [weak](uint32_t id) -> std::optional<WindowPicture> {
        auto self = weak.lock();
        if (!self)
            return std::nullopt;
        std::lock_guard guard(self->lock_);
        auto it = self->pictures_.find(id);
        return it == self->pictures_.end() ? std::nullopt : std::optional<WindowPicture>(it->second);
    };
    providers.childFrames = [weak](uint32_t id) -> std::vector<WireRect> {
        auto self = weak.lock();
        if (!self)
            return {};
        auto w = self->tracker_->knownWindow(id);
        if (!w)
            return {};
        return self->onScreenFrames(w->pid, id);
    };
    router_->setProviders(std::move(providers));
    router_->setOnAudit([weak](const std::string& line) {
        if (auto self = weak.lock())
            self->log(line);
    });
    tracker_->setOnChange([weak](const WindowChange& change) {
        if (auto self = weak.lock())
            self->handleChange(change);
    });
}

void CoherenceHost::setOnMessage(std::function<void(const CoherenceMessage&)> handler)
{
    std::lock_guard guard(callbackLock_);
    onMessage_ = std::move(handler);
}

void CoherenceHost::setOnFrame(std::function<void(uint32_t, const platform::PixelBuffer::Ptr&)> handler)
{
    std::lock_guard guard(callbackLock_);
    onFrame_ = std::move(handler);
}

void CoherenceHost::setOnAudit(std::function<void(const std::string&)> handler)
{
    std::lock_guard guard(callbackLock_);
    onAudit_ = std::move(handler);
}

void CoherenceHost::setOnUndeliverable(std::function<void(uint32_t, const std::string&)> handler)
{
    std::lock_guard guard(callbackLock_);
    onUndeliverable_ = std::move(handler);
}

void CoherenceHost::send(const CoherenceMessage& message)
{
    std::function<void(const CoherenceMessage&)> handler;
    {
        std::lock_guard guard(callbackLock_);
        handler = onMessage_;
    }
    if (handler)
        handler(message);
}

void CoherenceHost::log(const std::string& line)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard guard(callbackLock_);
        handler = onAudit_;
    }
    if (handler)
        handler(line);
}

void CoherenceHost::sendGone(uint32_t windowID, GoneReason reason)
{
    CoherenceMessage m(CoherenceVerb::windowGone);
    m.windowID = windowID;
    m.reason = std::string(wireName(reason));
    send(m);
}

void CoherenceHost::sleepFor(std::chrono::milliseconds ms)
{
    if (platform_.sleep)
        platform_.sleep(ms);
    else
        std::this_thread::sleep_for(ms);
}

std::vector<RemoteWindow> CoherenceHost::windows()
{
    return tracker_->snapshot();
}

std::vector<uint32_t> CoherenceHost::attachedIDs() const
{
    std::lock_guard guard(lock_);
    std::vector<uint32_t> ids;
    for (const auto& [id, capture] : streamers_)
        ids.push_back(id);
    return ids;
}

void CoherenceHost::drain()
{
    // Work on one worker may hand work to another whose turn in this round has passed (a reshape
    // under way that lets its window go queues a detach): three rounds take such hand-offs too.
    for (int round = 0; round < 3; ++round)
        for (const auto& queue : { inputQueue_, attachQueue_, reshapeQueue_ }) {
            if (queue && !queue->isCurrent())
                queue->sync([] {});
        }
}

void CoherenceHost::start()
{
    send(CoherenceMessage(CoherenceVerb::syncBegin));
    CoherenceMessage roster(CoherenceVerb::roster);
    roster.windows = tracker_->snapshot();
    send(roster);
    send(CoherenceMessage(CoherenceVerb::syncEnd));
    // Only now: the tracker's first change reports would otherwise reach viewers before the sync.
    tracker_->start();
}

void CoherenceHost::stop()
{
    tracker_->stop();
    releaseAll();
}

void CoherenceHost::handle(const CoherenceMessage& m)
{
    const std::weak_ptr<CoherenceHost> weak = weak_from_this();
    switch (m.t) {
    case CoherenceVerb::list: {
        CoherenceMessage roster(CoherenceVerb::roster);
        if (auto windows = tracker_->trySnapshot()) {
            roster.windows = std::move(*windows);
        } else {
            // The window server did not answer (a busy X server): the last list read stands, never
            // an empty one the viewer would take for "no windows".
            std::vector<RemoteWindow> known;
            for (const auto& [id, window] : tracker_->known())
                known.push_back(window);
            roster.windows = std::move(known);
        }
        send(roster);
        break;
    }
    case CoherenceVerb::attach:
        if (!m.windowID)
            return;
        {
            // The first ask since the window was let go opens its attach; a repeat keeps it.
            std::lock_guard guard(lock_);
            attachAskedAt_.try_emplace(*m.windowID, ++requestOrder_);
        }
        attachQueue_->async([weak, id = *m.windowID] {
            auto self = weak.lock();
            if (!self)
                return;
            try {
                self->attach(id);
            } catch (const std::exception& e) {
                self->log("coherence: attach threw for window " + std::to_string(id) + ": " + e.what());
            }
        });
        break;
    case CoherenceVerb::detach:
        if (!m.windowID)
            return;
        {
            std::lock_guard guard(lock_);
            attachAskedAt_.erase(*m.windowID);
            ++letGo_[*m.windowID];
        }
        attachQueue_->async([self = shared_from_this(), id = *m.windowID] { self->detach(id); });
        break;
    case CoherenceVerb::input:
        if (!m.input)
            return;
        inputQueue_->async([weak, input = *m.input] {
            if (auto self = weak.lock())
                self->routeInput(input);
        });
        break;
    case CoherenceVerb::setGeometry:
        if (!m.windowID || !m.frame)
            return;
        inputQueue_->async([weak, id = *m.windowID, frame = *m.frame] {
            auto self = weak.lock();
            if (!self)
                return;
            self->router_->setGeometry(id, frame);
            std::shared_ptr<WindowCapture> capture;
            {
                std::lock_guard guard(self->lock_);
                auto it = self->streamers_.find(id);
                if (it != self->streamers_.end())
                    capture = it->second;
            }
            if (!capture || !std::isfinite(frame.w) || !std::isfinite(frame.h))
                return;
            const auto known = self->tracker_->knownWindow(id);
            const double scale = known ? known->scale : 1.0;
            const int w = int(std::clamp(frame.w, 1.0, 16384.0) * scale);
            const int h = int(std::clamp(frame.h, 1.0, 16384.0) * scale);
            self->reshapeQueue_->async([capture, w, h] { capture->updateSize(w, h, 60); });
        });
        break;
    case CoherenceVerb::command:
        if (!m.windowID || !m.command)
            return;
        inputQueue_->async([weak, id = *m.windowID, command = *m.command] {
            if (auto self = weak.lock())
                self->router_->perform(command, id);
        });
        break;
    case CoherenceVerb::reshape: {
        if (!m.windowID || !m.device)
            return;
        const bool useVirtual = m.useVirtualDisplay.value_or(true);
        const FitPolicy fit = m.fit.value_or(FitPolicy::ratio);
        uint64_t askedAt = 0, generationAtAsk = 0;
        {
            std::lock_guard guard(lock_);
            askedAt = ++requestOrder_;
            generationAtAsk = letGoGeneration(*m.windowID);
        }
        reshapeQueue_->async(
            [weak, id = *m.windowID, device = *m.device, useVirtual, fit, askedAt, generationAtAsk] {
                auto self = weak.lock();
                if (!self)
                    return;
                CoherenceMessage shaped(CoherenceVerb::shapeResult);
                shaped.windowID = id;
                shaped.device = device;
                shaped.shaped = self->reshapeAsked(id, device, useVirtual, fit, askedAt, generationAtAsk);
                self->send(shaped);
            });
        break;
    }
    default:
        // Host-to-viewer verbs arriving here are ignored.
        break;
    }
}

void CoherenceHost::routeInput(const WindowInput& input)
{
    const auto delivery = router_->handleReporting(input);
    auditInput(input, delivery);
    if (delivery.delivered) {
        toldUndeliverable_.erase(input.windowID);
        return;
    }
    const auto text = undeliverableText(delivery);
    if (!text || !toldUndeliverable_.insert(input.windowID).second)
        return;
    std::function<void(uint32_t, const std::string&)> tell;
    {
        std::lock_guard guard(callbackLock_);
        tell = onUndeliverable_;
    }
    if (tell)
        tell(input.windowID, *text);
}

void CoherenceHost::auditInput(const WindowInput& input, const Delivery& delivery)
{
    const std::string kind(wireName(input.kind));
    const std::string id = std::to_string(input.windowID);
    if (input.kind == InputKind::down || input.kind == InputKind::up || input.kind == InputKind::scroll) {
        char norm[96];
        std::snprintf(norm, sizeof norm, "norm(%.3f,%.3f)", std::isfinite(input.x) ? input.x : 0.0,
            std::isfinite(input.y) ? input.y : 0.0);
        log("coherence: input " + kind + " " + norm + " → window " + id + ": " + delivery.summary());
        return;
    }
    {
        std::lock_guard guard(lock_);
        const auto now = Clock::now();
        auto it = lastInputAudit_.find(input.kind);
        if (delivery.delivered && it != lastInputAudit_.end()
            && now - it->second <= std::chrono::seconds(300))
            return;
        lastInputAudit_[input.kind] = now;
    }
    log("coherence: input first '" + kind + "' of burst → window " + id + ": " + delivery.summary());
}

void CoherenceHost::stopLater(std::shared_ptr<WindowCapture> capture)
{
    if (!capture)
        return;
    if (stopQueue_)
        stopQueue_->async([capture] { capture->stop(); });
}

std::set<uint32_t> CoherenceHost::stopAllCaptures()
{
    std::map<uint32_t, std::shared_ptr<WindowCapture>> taken;
    std::set<uint32_t> ids;
    {
        std::lock_guard guard(lock_);
        ++releases_;
        taken.swap(streamers_);
        attachAskedAt_.clear();
        pictures_.clear();
        lastFrames_.clear();
        for (const auto& [id, display] : displays_)
            ids.insert(id);
        for (const auto& [id, frame] : originalFrames_)
            ids.insert(id);
    }
    for (auto& [id, capture] : taken) {
        ids.insert(id);
        stopLater(capture);
    }
    return ids;
}

void CoherenceHost::releaseAll()
{
    for (uint32_t id : attachedIDs()) {
        if (auto line = router_->releaseHeld(id))
            log("coherence: window " + std::to_string(id) + " release: " + *line);
    }
    for (uint32_t id : stopAllCaptures())
        restoreShape(id);
}

} // namespace kovra::coherence
