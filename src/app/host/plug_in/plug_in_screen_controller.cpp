#include "app/host/plug_in/plug_in_screen_controller.h"

#include "platform/distributed_notifications.h"
#include "platform/thread_handover.h"
#include "platform/usbmux.h"
#include "platform/usbmux_watcher.h"
#include "platform/utf8_cut.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <thread>

namespace kovra {

namespace {

std::mutex logLock;
std::function<void(const std::string&)> logSink;

void onMain(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

void after(double seconds, std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(
            std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), app, std::move(work));
}

std::chrono::system_clock::time_point later(double seconds)
{
    return std::chrono::system_clock::now()
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds));
}

} // namespace

void PlugInScreenController::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(logLock);
    logSink = std::move(log);
}

void PlugInScreenController::log(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(logLock);
        sink = logSink;
    }
    if (sink)
        sink(line);
}

PlugInScreenController::Deps PlugInScreenController::Deps::live(std::shared_ptr<Sidecar> sidecar)
{
    Deps d;
    d.sidecarAvailable = [sidecar] { return sidecar->available(); };
    d.screens = [sidecar] { return sidecar->screens(); };
    d.connect = [sidecar](const SidecarScreen& screen, Sidecar::Done done) {
        sidecar->act("connectToDevice:completion:", screen.id, std::move(done));
    };
    d.identify = &identifyOverUsbmux;
    d.defaults = platform::Defaults::standard();
    d.log = &PlugInScreenController::log;
    d.announce = [] { platform::postDistributedNotice(PlugInAndGo::changedNotice, std::nullopt); };
    d.statusBits = [sidecar](const std::string& id) { return sidecar->statusBits(id); };
    d.watchWithoutSidecar = true;
    return d;
}

std::shared_ptr<PlugInScreenController> PlugInScreenController::make(Deps deps)
{
    return std::shared_ptr<PlugInScreenController>(new PlugInScreenController(std::move(deps)));
}

std::shared_ptr<PlugInScreenController> PlugInScreenController::shared()
{
    static const auto controller = make(Deps::live(Sidecar::shared()));
    return controller;
}

PlugInScreenController::PlugInScreenController(Deps deps)
    : deps_(std::move(deps))
{
}

PlugInScreenController::~PlugInScreenController() = default;

bool PlugInScreenController::enabled() const
{
    return deps_.defaults.boolValue(PlugInAndGo::enabledKey);
}

bool PlugInScreenController::watching() const
{
    return watcher_ && watcher_->running();
}

platform::UsbmuxWatcher& PlugInScreenController::watcher()
{
    if (!watcher_) {
        const std::weak_ptr<PlugInScreenController> weak = weak_from_this();
        platform::UsbmuxWatcher::Callbacks c;
        c.onAttach = [weak](const std::string& udid, Clock::time_point at) {
            if (auto self = weak.lock())
                self->handleAttach(udid, at);
        };
        c.onDetach = [weak](const std::string& udid) {
            if (auto self = weak.lock())
                self->cableDetached(udid);
        };
        c.onPaired = [weak](const std::string& udid) {
            if (auto self = weak.lock())
                self->devicePaired(udid);
        };
        c.log = [log = deps_.log](const std::string& line) { log(line); };
        watcher_ = std::make_unique<platform::UsbmuxWatcher>(std::move(c));
    }
    return *watcher_;
}

void PlugInScreenController::startListening()
{
    if (listening_)
        return;
    const std::weak_ptr<PlugInScreenController> weak = weak_from_this();
    listener_ = std::make_unique<platform::DistributedNotificationListener>(
        PlugInAndGo::setNotice, [weak](const std::optional<std::string>& object, bool hasPayload) {
            if (auto self = weak.lock())
                self->request(object, hasPayload);
        });
    listening_ = true;
}

void PlugInScreenController::apply()
{
    const bool sidecar = deps_.sidecarAvailable();
    if (enabled() && (sidecar || deps_.watchWithoutSidecar)) {
        if (sidecar && ExtraScreen::owner() != ExtraScreen::App::kovraDesktop)
            deps_.log("plug-in screen: Launch Services does not resolve Kovra Desktop's bundle id; watching "
                      "anyway, because this process is Kovra Desktop");
        if (deps_.watchCable)
            watcher().start();
        return;
    }
    {
        std::lock_guard guard(stateLock_);
        ++generation_;
        onCable_.clear();
        handled_.clear();
    }
    if (watcher_)
        watcher_->stop();
}

void PlugInScreenController::setEnabled(bool on, const std::string& via)
{
    deps_.defaults.setBool(PlugInAndGo::enabledKey, on);
    deps_.log(std::string("plug-in screen: turned ") + (on ? "on" : "off") + " (" + via + ")");
    apply();
    deps_.announce();
}

bool PlugInScreenController::handle(const QUrl& url)
{
    const auto verdict = PlugInScreen::parse(url);
    if (!verdict)
        return false;
    if (!*verdict) {
        // The link is cut at 512 characters in the log line: it is outside input of any length.
        deps_.log("plug-in screen: ignored " + url.toString(QUrl::FullyEncoded).left(512).toStdString()
            + " (on= must be 1 or 0)");
        return true;
    }
    setEnabled(**verdict, "a kovradesktop:// link");
    return true;
}

void PlugInScreenController::request(const std::optional<std::string>& object, bool hasPayload)
{
    if (const auto on = PlugInScreenRequest::setRequest(object, hasPayload)) {
        setEnabled(*on, "asked by another app");
        return;
    }
    const std::string shown = object ? platform::cutUtf8(*object, 200) : std::string("none");
    deps_.log("plug-in screen: refused a request (object " + shown + ", payload "
        + (hasPayload ? "present" : "none") + "); it takes \"on\" or \"off\" and nothing else");
}

void PlugInScreenController::record(const std::string& text, Clock::time_point at)
{
    deps_.defaults.setString(PlugInAndGo::lastEventKey, text);
    deps_.defaults.setDouble(
        PlugInAndGo::lastEventAtKey, std::chrono::duration<double>(at.time_since_epoch()).count());
    deps_.log("plug-in screen: " + text);
    deps_.announce();
}

void PlugInScreenController::finish(const Done& done, const std::optional<std::string>& text)
{
    if (done)
        done(text);
}

bool PlugInScreenController::stillCurrent(const std::string& udid, std::int64_t generation)
{
    std::lock_guard guard(stateLock_);
    return generation == generation_ && onCable_.count(udid) && enabled();
}

void PlugInScreenController::handleAttach(const std::string& udid, Clock::time_point at, Done done)
{
    const auto self = shared_from_this();
    if (!enabled()) {
        deps_.log("plug-in screen: a device arrived on the cable; Plug in and go is off, so nothing changed");
        onMain([self, done] { self->finish(done, std::nullopt); });
        return;
    }
    bool already = false;
    std::int64_t generation = 0;
    {
        std::lock_guard guard(stateLock_);
        already = handled_.count(udid) > 0;
        handled_.insert(udid);
        onCable_.insert(udid);
        generation = generation_;
    }
    if (already) {
        deps_.log(
            "plug-in screen: " + udid + " reported on the cable again without leaving it; already handled");
        onMain([self, done] { self->finish(done, std::nullopt); });
        return;
    }
    const auto deadline = later(deps_.identifyWindow);
    QThreadPool::globalInstance()->start(platform::handedOver([self, udid, generation, deadline, at, done] {
        self->identify(udid, generation, deadline, at, done);
    }));
}

void PlugInScreenController::identify(const std::string& udid, std::int64_t generation,
    Clock::time_point deadline, Clock::time_point at, Done done)
{
    std::optional<CabledDevice> result;
    bool current = false;
    {
        std::lock_guard guard(stateLock_);
        current = generation == generation_;
    }
    while (current) {
        {
            std::lock_guard guard(stateLock_);
            if (!onCable_.count(udid) || !enabled())
                break;
        }
        result = deps_.identify(udid);
        if (result || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::duration<double>(deps_.poll));
        std::lock_guard guard(stateLock_);
        current = generation == generation_;
    }
    const auto self = shared_from_this();
    onMain([self, udid, result, generation, at, done] {
        self->decide(udid, result, generation, at, later(self->deps_.sidecarWindow), done);
    });
}

void PlugInScreenController::decide(const std::string& udid, const std::optional<CabledDevice>& device,
    std::int64_t generation, Clock::time_point start, Clock::time_point sidecarDeadline, Done done)
{
    if (!stillCurrent(udid, generation)) {
        deps_.log("plug-in screen: " + udid
            + " left the cable, or the setting went off, before it was acted on; nothing changed");
        finish(done, std::nullopt);
        return;
    }
    const auto now = Clock::now();
    const auto settle = [&](const std::string& text) {
        record(text, now);
        finish(done, text);
    };
    if (!device) {
        settle("A device on the cable did not say what it is in time, so no screen changed");
        return;
    }
    const std::string shortName = SidecarScreen::shortDeviceName(device->name);
    if (!deps_.sidecarAvailable()) {
        // Watching without the bridge: say what arrived and why it stays a tablet.
        const PlugInMatch verdict = PlugInScreen::match(*device, {});
        if (verdict.kind == PlugInMatch::Kind::notAnIPad) {
            deps_.log("plug-in screen: " + device->name + " (" + device->productType
                + ") is not an iPad; nothing changed");
            finish(done, std::nullopt);
        } else if (verdict.kind == PlugInMatch::Kind::notTrusted) {
            settle(shortName
                + " has not trusted this computer yet. Unlock it and tap Trust, and it becomes a screen");
        } else {
            settle(shortName
                + " is on the cable, but this desktop has no service that makes a tablet a screen, so no screen changed");
        }
        return;
    }
    const PlugInMatch verdict = PlugInScreen::match(*device, deps_.screens());
    switch (verdict.kind) {
    case PlugInMatch::Kind::notAnIPad:
        deps_.log("plug-in screen: " + device->name + " (" + device->productType
            + ") is not an iPad; nothing changed");
        finish(done, std::nullopt);
        return;
    case PlugInMatch::Kind::notTrusted:
        settle(shortName + " has not trusted this computer yet. Unlock it and tap Trust, and it becomes a screen");
        return;
    case PlugInMatch::Kind::ambiguous:
        settle(std::to_string(verdict.count) + " iPads here are named " + shortName
            + ", so no screen changed rather than risk the wrong one");
        return;
    case PlugInMatch::Kind::alreadyOn:
        settle(verdict.screen.shortName() + " was already a screen");
        return;
    case PlugInMatch::Kind::noMatch:
        if (now < sidecarDeadline) {
            const auto self = shared_from_this();
            after(deps_.poll, [self, udid, device, generation, start, sidecarDeadline, done] {
                self->decide(udid, device, generation, start, sidecarDeadline, done);
            });
            return;
        }
        settle(
            shortName + " is on the cable, but the tablet-screen service does not list it, so no screen changed");
        return;
    case PlugInMatch::Kind::connect:
        connectScreen(verdict.screen, start, done);
        return;
    }
}

void PlugInScreenController::connectScreen(const SidecarScreen& screen, Clock::time_point start, Done done)
{
    if (const auto bits = deps_.statusBits(screen.id)) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(*bits));
        deps_.log("plug-in screen: connecting " + screen.name + " [" + screen.model + "] id " + screen.id
            + ", screen service status 0x" + hex);
    }
    const auto self = shared_from_this();
    deps_.connect(screen, [self, screen, start, done](const SidecarOutcome& outcome) {
        const std::string shortName = screen.shortName();
        const auto settle = [&](const std::string& text) {
            self->record(text, Clock::now());
            self->finish(done, text);
        };
        switch (outcome.kind) {
        case SidecarOutcome::Kind::ok:
            self->confirm(screen, start, later(self->deps_.confirmWindow), done);
            return;
        case SidecarOutcome::Kind::notFound:
            settle(shortName + " went out of reach before it could become a screen");
            return;
        case SidecarOutcome::Kind::unavailable:
            settle("this desktop has no service that makes a tablet a screen, so no screen changed");
            return;
        case SidecarOutcome::Kind::failed:
            settle(shortName + " did not become a screen: " + outcome.reason);
            return;
        }
    });
}

void PlugInScreenController::confirm(
    const SidecarScreen& screen, Clock::time_point start, Clock::time_point until, Done done)
{
    bool connected = false;
    for (const SidecarScreen& s : deps_.screens())
        if (s.id == screen.id) {
            connected = s.connected;
            break;
        }
    const auto now = Clock::now();
    if (connected) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        const std::string text
            = "Connected " + screen.shortName() + " as a screen in " + PlugInScreen::milliseconds(ms) + " ms";
        record(text, now);
        finish(done, text);
        return;
    }
    if (now < until) {
        const auto self = shared_from_this();
        after(0.25, [self, screen, start, until, done] { self->confirm(screen, start, until, done); });
        return;
    }
    const std::string text
        = "the tablet-screen service accepted " + screen.shortName() + ", but it is not showing as a screen yet";
    record(text, now);
    finish(done, text);
}

void PlugInScreenController::cableDetached(const std::string& udid)
{
    {
        std::lock_guard guard(stateLock_);
        onCable_.erase(udid);
        handled_.erase(udid);
    }
    deps_.log("plug-in screen: " + udid + " left the cable");
}

void PlugInScreenController::devicePaired(const std::string& udid)
{
    {
        std::lock_guard guard(stateLock_);
        handled_.erase(udid);
    }
    deps_.log("plug-in screen: " + udid + " now trusts this computer; looking at it again");
    handleAttach(udid, Clock::now());
}

std::optional<CabledDevice> identifyOverUsbmux(const std::string& udid)
{
    namespace Usbmux = platform::Usbmux;
    const auto device = Usbmux::device(udid, true);
    if (!device)
        return std::nullopt;
    const auto values = Usbmux::publicValues(*device);
    if (!values)
        return std::nullopt;
    const QVariant name = values->value(QStringLiteral("DeviceName"));
    const QVariant product = values->value(QStringLiteral("ProductType"));
    if (name.typeId() != QMetaType::QString || product.typeId() != QMetaType::QString)
        return std::nullopt;
    const QVariant cls = values->value(QStringLiteral("DeviceClass"));
    CabledDevice d;
    d.udid = device->serial;
    d.name = name.toString().toStdString();
    d.productType = product.toString().toStdString();
    d.deviceClass = cls.typeId() == QMetaType::QString ? cls.toString().toStdString() : std::string();
    d.trusted = Usbmux::hasPairRecord(udid).value_or(false);
    return d;
}

} // namespace kovra
