#include "app/host/plug_in/sidecar.h"

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <thread>

namespace kovra {

namespace {

std::mutex logLock;
std::function<void(const std::string&)> logSink;

bool containsIgnoringCase(const std::string& text, const char* word)
{
    return QString::fromStdString(text).contains(QLatin1String(word), Qt::CaseInsensitive);
}

void onMain(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

} // namespace

std::string Sidecar::describe(const std::string& domain, const std::string& description)
{
    if (containsIgnoringCase(domain, "sidecar") || containsIgnoringCase(domain, "rapport"))
        return description
            + " (keep the iPad awake and unlocked, with Wi-Fi and Bluetooth on, or plug it in with a USB-C "
              "cable)";
    return description;
}

void Sidecar::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(logLock);
    logSink = std::move(log);
}

void Sidecar::log(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(logLock);
        sink = logSink;
    }
    if (sink)
        sink(line);
}

std::shared_ptr<Sidecar> Sidecar::shared()
{
    static const std::shared_ptr<Sidecar> bridge = std::make_shared<SimSidecar>();
    return bridge;
}

SimSidecar::SimSidecar(std::shared_ptr<platform::DisplayConfiguration> displays)
    : displays_(std::move(displays))
{
}

void SimSidecar::setAvailable(bool available)
{
    std::lock_guard guard(lock_);
    available_ = available;
}

void SimSidecar::setDevices(std::vector<Device> devices)
{
    std::lock_guard guard(lock_);
    devices_ = std::move(devices);
}

void SimSidecar::setAnswer(SidecarOutcome::Kind kind, std::string domain, std::string description)
{
    std::lock_guard guard(lock_);
    answer_ = kind;
    domain_ = std::move(domain);
    description_ = std::move(description);
}

void SimSidecar::setShowsConnect(bool shows)
{
    std::lock_guard guard(lock_);
    showsConnect_ = shows;
}

void SimSidecar::setNeverAnswers(bool never)
{
    std::lock_guard guard(lock_);
    neverAnswers_ = never;
}

std::vector<std::string> SimSidecar::asked() const
{
    std::lock_guard guard(lock_);
    return asked_;
}

bool SimSidecar::available() const
{
    std::lock_guard guard(lock_);
    return available_;
}

std::vector<SidecarScreen> SimSidecar::screens() const
{
    std::lock_guard guard(lock_);
    std::vector<SidecarScreen> list;
    if (!available_)
        return list;
    for (const Device& d : devices_)
        list.push_back(d.screen);
    return list;
}

std::optional<std::uint64_t> SimSidecar::statusBits(const std::string& id) const
{
    std::lock_guard guard(lock_);
    if (!available_)
        return std::nullopt;
    for (const Device& d : devices_)
        if (d.screen.id == id)
            return d.status;
    return std::nullopt;
}

void SimSidecar::act(const std::string& selector, const std::string& wanted, Done done)
{
    std::string name;
    {
        std::lock_guard guard(lock_);
        if (!available_) {
            onMain([done] { done({ SidecarOutcome::Kind::unavailable, {} }); });
            return;
        }
        const Device* found = nullptr;
        for (const Device& d : devices_)
            if (!wanted.empty() && d.screen.id == wanted) {
                found = &d;
                break;
            }
        if (!found) {
            onMain([done] { done({ SidecarOutcome::Kind::notFound, {} }); });
            return;
        }
        name = found->screen.name;
        asked_.push_back(wanted);
        if (neverAnswers_)
            return;
    }
    const std::string verb = selector.rfind("connect", 0) == 0 ? "connect" : "disconnect";
    const auto start = std::chrono::steady_clock::now();
    DisplayModes::Snapshot before;
    if (displays_)
        before = DisplayModes::snapshot(*displays_);
    // The answer comes on a thread of the service's own, as a real one's would.
    std::thread([weak = weak_from_this(), verb, wanted, name, start, before, done, displays = displays_] {
        const auto self = weak.lock();
        if (!self)
            return;
        SidecarOutcome outcome;
        {
            std::lock_guard guard(self->lock_);
            outcome.kind = self->answer_;
            if (outcome.kind == SidecarOutcome::Kind::failed)
                outcome.reason = describe(self->domain_, self->description_);
            if (outcome.kind == SidecarOutcome::Kind::ok)
                for (Device& d : self->devices_)
                    if (d.screen.id == wanted)
                        d.screen.connected = d.screen.connected || self->showsConnect_;
        }
        const auto ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log("extra screen: " + verb + " \"" + name + "\" -> "
            + (outcome.kind == SidecarOutcome::Kind::failed ? outcome.reason : std::string("ok")) + " in "
            + std::to_string(ms.count()) + " ms");
        onMain([=] {
            DisplayModes::keep(displays, before, verb, &Sidecar::log);
            done(outcome);
        });
    }).detach();
}

} // namespace kovra
