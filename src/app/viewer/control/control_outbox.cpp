#include "app/viewer/control/control_outbox.h"

#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"

#include <cmath>

namespace kovra::viewer::control {

namespace {

int64_t roundedMs(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1000.0));
}

} // namespace

std::shared_ptr<ControlOutbox> ControlOutbox::create(
    Publish publish, std::string deviceName, Log log, std::function<double()> uptime)
{
    return std::shared_ptr<ControlOutbox>(
        new ControlOutbox(std::move(publish), std::move(deviceName), std::move(log), std::move(uptime)));
}

ControlOutbox::ControlOutbox(Publish publish, std::string deviceName, Log log, std::function<double()> uptime)
    : publish_(std::move(publish))
    , deviceName_(std::move(deviceName))
    , log_(std::move(log))
    , uptime_(std::move(uptime))
{
}

void ControlOutbox::append(QByteArray payload, bool reliable, std::optional<OutTag> tag)
{
    const double now = uptime_();
    {
        std::lock_guard guard(lock_);
        if (finished_)
            return;
        queue_.push_back(OutItem { std::move(payload), reliable, std::move(tag), now });
        if (running_)
            return;
        running_ = true;
    }
    startDrainOnMain();
}

void ControlOutbox::startDrainOnMain()
{
    auto self = shared_from_this();
    auto start
        = [self] { parlane::detachedDiscarding([self](parlane::CancelToken) { return drain(self); }); };
    // The one consumer runs on the main loop, where the room's publish expects its callers.
    const auto main = parlane::Executor::main();
    if (main.isCurrent())
        start();
    else
        main.post(start);
}

void ControlOutbox::finish()
{
    std::lock_guard guard(lock_);
    finished_ = true;
}

bool ControlOutbox::idle() const
{
    std::lock_guard guard(lock_);
    return queue_.empty() && !running_;
}

int64_t ControlOutbox::lossyDropped() const
{
    std::lock_guard guard(lock_);
    return lossyDropped_;
}

QCoro::Task<void> ControlOutbox::drain(std::shared_ptr<ControlOutbox> self)
{
    for (;;) {
        OutItem item;
        int64_t dropped = 0;
        {
            std::lock_guard guard(self->lock_);
            if (self->queue_.empty()) {
                self->running_ = false;
                co_return;
            }
            item = std::move(self->queue_.front());
            self->queue_.pop_front();
            if (!item.reliable && self->uptime_() - item.queuedAt > lossyMaxAge)
                dropped = ++self->lossyDropped_;
        }
        if (dropped > 0) {
            if (dropped == 1 || dropped % 100 == 0)
                self->log_("tarnwell: outbox dropped a lossy message queued over 2 s ago for "
                    + self->deviceName_ + " (#" + std::to_string(dropped) + ")");
            continue;
        }
        if (item.tag && item.tag->i == 0) {
            const double now = self->uptime_();
            self->run_ = Run { item.tag->queuedAt, now - item.tag->queuedAt, 0, 0 };
        }
        const double started = self->uptime_();
        std::optional<std::string> failure;
        try {
            co_await self->publish_(item.payload, item.reliable);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        const double ended = self->uptime_();
        if (failure && ended - self->lastFailureLineAt_ > failureLineEvery) {
            self->log_(std::string("tarnwell: publish (") + (item.reliable ? "reliable" : "lossy")
                + ") failed: " + *failure);
            self->lastFailureLineAt_ = ended;
        }
        self->publishedPart(item, started, ended);
    }
}

void ControlOutbox::publishedPart(const OutItem& item, double started, double ended)
{
    if (!item.tag || !run_)
        return;
    const double took = ended - started;
    run_->sum += took;
    run_->longest = std::max(run_->longest, took);
    if (item.tag->i != item.tag->n - 1)
        return;
    log_("tarnwell: outbox " + item.tag->kind + " " + item.tag->id + " to " + deviceName_ + ": "
        + std::to_string(item.tag->n) + " parts, queued to last published "
        + std::to_string(roundedMs(ended - run_->queuedAt)) + " ms (first waited "
        + std::to_string(roundedMs(run_->firstWait)) + " ms in the queue; publish calls "
        + std::to_string(roundedMs(run_->sum)) + " ms in all, longest "
        + std::to_string(roundedMs(run_->longest)) + " ms)");
    run_.reset();
}

} // namespace kovra::viewer::control
