#include "engine/streamer/idle_park.h"

namespace kovra {

bool IdleStatsPark::enabled(const Environment& env)
{
    return switchEnabled(env, envKey);
}

bool IdleStatsPark::shouldReport(int viewers, bool publishInFlight, bool swappingCodec, bool parkEnabled)
{
    return !parkEnabled || viewers > 0 || publishInFlight || swappingCodec;
}

StatsParkLatch::~StatsParkLatch()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

std::optional<bool> StatsParkLatch::transition(bool want, TrackId track)
{
    std::lock_guard lock(mutex_);
    if (hasTrack_ && trackID_ == track) {
        if (want == applied_)
            return std::nullopt;
        applied_ = want;
        return want;
    }
    hasTrack_ = true;
    trackID_ = track;
    applied_ = true;
    if (want)
        return std::nullopt;
    applied_ = false;
    return false;
}

bool StatsParkLatch::current(TrackId track) const
{
    std::lock_guard lock(mutex_);
    return hasTrack_ && trackID_ == track ? applied_ : true;
}

void StatsParkLatch::enqueue(Step step)
{
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    ++enqueued_;
    if (!worker_.joinable())
        worker_ = std::thread([this] { run(); });
    changed_.notify_all();
}

void StatsParkLatch::drain()
{
    std::unique_lock lock(mutex_);
    const uint64_t target = enqueued_;
    changed_.wait(lock, [&] { return finished_ >= target; });
}

void StatsParkLatch::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !steps_.empty(); });
        if (steps_.empty())
            return; // stopping with nothing left
        Step step = std::move(steps_.front());
        steps_.pop_front();
        lock.unlock();
        if (step)
            step();
        lock.lock();
        ++finished_;
        changed_.notify_all();
    }
}

bool IdleTimers::pointerSlowEnabled(const Environment& env)
{
    return switchEnabled(env, pointerEnvKey);
}

bool IdleTimers::cfpsCancelEnabled(const Environment& env)
{
    return switchEnabled(env, cfpsEnvKey);
}

bool IdleTimers::cfpsTimerWanted(bool constantFPS, bool captureActive, bool cancelEnabled)
{
    return constantFPS && (captureActive || !cancelEnabled);
}

} // namespace kovra
