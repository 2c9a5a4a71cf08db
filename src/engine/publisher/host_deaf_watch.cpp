#include "engine/publisher/host_deaf_watch.h"

#include "parlane/support/continuation.h"

#include <algorithm>
#include <map>
#include <thread>

namespace kovra {

namespace HostDeafWatch {
Verdict decide(double now, std::optional<double> callbackSince,
    const std::optional<std::string>& callbackName, std::optional<double> mainLastRan)
{
    if (callbackSince && now - *callbackSince > wedgedAfter) {
        return { Verdict::Kind::deaf,
            "this leg's room callbacks have been stuck inside " + callbackName.value_or("a callback")
                + " for " + std::to_string(static_cast<int64_t>(now - *callbackSince))
                + "s, so no packet, ping or join after it is delivered" };
    }
    if (mainLastRan && now - *mainLastRan > mainStuckAfter) {
        return { Verdict::Kind::mainStuck,
            "the main thread has not run for " + std::to_string(static_cast<int64_t>(now - *mainLastRan))
                + "s" };
    }
    return {};
}
} // namespace HostDeafWatch

MainLiveness& MainLiveness::shared()
{
    static MainLiveness* instance = new MainLiveness;
    return *instance;
}

void MainLiveness::start()
{
    std::lock_guard guard(lock_);
    if (queue_)
        return;
    queue_ = std::make_unique<SerialTimerQueue>("kovra.mainliveness");
    queue_->async([this] { tick(); });
}

void MainLiveness::tick()
{
    // The hop to the main thread never waits: a stuck main thread just stops updating lastRan_.
    parlane::Executor::main().post([this] {
        std::lock_guard guard(lock_);
        lastRan_ = uptimeSeconds();
    });
    queue_->after(std::chrono::duration<double>(HostDeafWatch::tickEvery), [this] { tick(); });
}

std::optional<double> MainLiveness::lastRanAt() const
{
    std::lock_guard guard(lock_);
    return lastRan_;
}

namespace InputHeard {
namespace {
std::mutex& heardLock()
{
    static std::mutex lock;
    return lock;
}
std::map<std::string, double>& heardAt()
{
    static std::map<std::string, double> map;
    return map;
}
} // namespace

void noteDrivingInput(
    const std::string& legName, const std::optional<std::string>& identity, const QByteArray& data)
{
    static const char* const verbs[]
        = { "click", "key", "text", "scroll", "move", "down", "up", "drag", "dragged" };
    if (!identity || data.size() > 4095)
        return;
    bool found = false;
    for (const char* verb : verbs) {
        if (data.contains(QByteArray("\"t\":\"") + verb + "\"")) {
            found = true;
            break;
        }
    }
    if (!found)
        return;
    std::lock_guard guard(heardLock());
    heardAt()[legName] = uptimeSeconds();
}

std::optional<double> inputHeardAgo()
{
    std::lock_guard guard(heardLock());
    if (heardAt().empty())
        return std::nullopt;
    double latest = heardAt().begin()->second;
    for (const auto& [leg, at] : heardAt())
        latest = std::max(latest, at);
    return uptimeSeconds() - latest;
}
} // namespace InputHeard

std::shared_ptr<DeafWatch> DeafWatch::create(std::string legName, Hooks hooks)
{
    if (!hooks.now)
        hooks.now = uptimeSeconds;
    if (!hooks.mainLastRan)
        hooks.mainLastRan = [] { return MainLiveness::shared().lastRanAt(); };
    return std::shared_ptr<DeafWatch>(new DeafWatch(std::move(legName), std::move(hooks)));
}

DeafWatch::DeafWatch(std::string legName, Hooks hooks)
    : legName_(std::move(legName))
    , hooks_(std::move(hooks))
{
}

DeafWatch::~DeafWatch()
{
    // The last owner may let go inside a tick: the queue cannot wait for its own thread, so it
    // ends on a thread of its own.
    if (queue_->isCurrent())
        std::thread([queue = std::move(queue_)] {}).detach();
}

void DeafWatch::start()
{
    MainLiveness::shared().start();
    std::weak_ptr<DeafWatch> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->running_ || (self->hooks_.stopped && self->hooks_.stopped()))
            return;
        self->running_ = true;
        self->schedule();
    });
}

void DeafWatch::schedule()
{
    std::weak_ptr<DeafWatch> weak = weak_from_this();
    timer_ = queue_->after(std::chrono::duration<double>(hooks_.tickEvery), [weak] {
        auto self = weak.lock();
        if (!self || !self->running_)
            return;
        self->tick();
        self->schedule();
    });
}

void DeafWatch::stop()
{
    std::weak_ptr<DeafWatch> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->running_ = false;
        self->queue_->cancel(self->timer_);
    });
}

void DeafWatch::tick()
{
    if (hooks_.stopped && hooks_.stopped())
        return;
    const double now = hooks_.now();
    std::optional<double> since;
    std::optional<std::string> name;
    if (hooks_.callback) {
        if (auto inside = hooks_.callback()) {
            since = inside->first;
            name = inside->second;
        }
    }
    const auto verdict = HostDeafWatch::decide(now, since, name, hooks_.mainLastRan());
    if (verdict.kind == HostDeafWatch::Verdict::Kind::healthy)
        return;
    if (now - loggedAt_ >= 30 && hooks_.log) {
        loggedAt_ = now;
        if (verdict.kind == HostDeafWatch::Verdict::Kind::deaf)
            hooks_.log("host input deaf (" + legName_ + "): " + verdict.text);
        else
            hooks_.log("host main thread stuck (" + legName_ + " watch): " + verdict.text);
        if (hooks_.sample)
            hooks_.sample(legName_ + " watch");
    }
    if (now - reportedAt_ >= 10) {
        reportedAt_ = now;
        if (hooks_.report)
            hooks_.report(verdict);
    }
}

} // namespace kovra
