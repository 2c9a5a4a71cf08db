#include "engine/control/focus_follow.h"

#include "parlane/support/task_helpers.h"

#include <cmath>

namespace kovra {

QCoro::Task<void> FocusFollow::runFollowStep(std::shared_ptr<FocusFollow> self, std::string bundle)
{
    co_await self->tick(std::move(bundle));
    self->stepRunning_ = false;
}

std::shared_ptr<FocusFollow> FocusFollow::create(Hooks hooks, int intervalMs)
{
    return std::shared_ptr<FocusFollow>(new FocusFollow(std::move(hooks), intervalMs));
}

FocusFollow::FocusFollow(Hooks hooks, int intervalMs)
    : hooks_(std::move(hooks))
    , timer_(std::make_unique<QTimer>(&context_))
{
    timer_->setInterval(intervalMs);
}

FocusFollow::~FocusFollow()
{
    timer_->stop();
}

void FocusFollow::start(platform::CaptureRect last)
{
    stop();
    {
        std::lock_guard guard(lock_);
        lastUnion_ = last;
    }
    std::weak_ptr<FocusFollow> weak = weak_from_this();
    QObject::connect(timer_.get(), &QTimer::timeout, &context_, [weak] {
        if (auto self = weak.lock())
            self->fire();
    });
    timer_->start();
}

void FocusFollow::stop()
{
    timer_->stop();
    QObject::disconnect(timer_.get(), nullptr, &context_, nullptr);
    std::lock_guard guard(lock_);
    lastUnion_ = {};
    ++generation_;
}

bool FocusFollow::running() const
{
    return timer_->isActive();
}

bool FocusFollow::changed(const platform::CaptureRect& last, const platform::CaptureRect& now)
{
    if (last == platform::CaptureRect {})
        return true;
    return std::abs(now.x - last.x) > tolerance || std::abs(now.y - last.y) > tolerance
        || std::abs(now.width - last.width) > tolerance || std::abs(now.height - last.height) > tolerance;
}

void FocusFollow::fire()
{
    auto bundle = hooks_.focusedBundle ? hooks_.focusedBundle() : std::nullopt;
    if (!bundle)
        return;
    bool idle = false;
    if (!stepRunning_.compare_exchange_strong(idle, true))
        return; // the previous step still runs
    parlane::detachedDiscarding([self = shared_from_this(), name = std::move(*bundle)](
                                    parlane::CancelToken) { return runFollowStep(self, name); });
}

QCoro::Task<void> FocusFollow::tick(std::string bundle)
{
    auto self = shared_from_this();
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
    }
    if (hooks_.isRunning && !hooks_.isRunning(bundle)) {
        if (hooks_.log)
            hooks_.log("focus: " + bundle + " quit → falling back to the whole display");
        if (hooks_.backToWholeDisplay)
            co_await hooks_.backToWholeDisplay();
        co_return;
    }
    if (hooks_.reassertTakeover)
        hooks_.reassertTakeover();
    std::optional<platform::CaptureRect> region
        = hooks_.phoneShapeRegion ? hooks_.phoneShapeRegion() : std::nullopt;
    if (!region && hooks_.windowUnion)
        region = co_await hooks_.windowUnion();
    if (!region)
        co_return;
    {
        std::lock_guard guard(lock_);
        // A step begun before a stop or restart does not speak for the new follow.
        if (generation != generation_ || !changed(lastUnion_, *region))
            co_return;
        lastUnion_ = *region;
    }
    if (hooks_.sendCaptureTarget)
        co_await hooks_.sendCaptureTarget(bundle, *region);
}

} // namespace kovra
