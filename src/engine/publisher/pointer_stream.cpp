#include "engine/publisher/pointer_stream.h"

#include "engine/streamer/idle_park.h"

#include <cmath>

namespace kovra {

namespace {

double thousandths(double value)
{
    return static_cast<double>(roundHalfAway(value * 1000.0)) / 1000.0;
}

} // namespace

std::optional<std::pair<double, double>> PointerStream::position(std::pair<double, double> pointer,
    const platform::CaptureRect& display, const platform::CaptureRect& crop)
{
    if (!(display.width > 1) || !(display.height > 1))
        return std::nullopt;
    const double nx = (pointer.first - display.x) / display.width;
    const double ny = (pointer.second - display.y) / display.height;
    if (!(nx >= 0 && nx <= 1 && ny >= 0 && ny <= 1))
        return std::nullopt; // on another display
    if (!(crop.width > 0.001) || !(crop.height > 0.001))
        return std::nullopt;
    const double px = (nx - crop.x) / crop.width;
    const double py = (ny - crop.y) / crop.height;
    if (!std::isfinite(px) || !std::isfinite(py) || std::fabs(px) > 1e9 || std::fabs(py) > 1e9)
        return std::nullopt;
    return std::make_pair(thousandths(px), thousandths(py));
}

int PointerStream::periodMs(bool watched, std::chrono::nanoseconds sinceWatched, bool slowWhenIdle)
{
    if (watched || !slowWhenIdle || sinceWatched < std::chrono::milliseconds(IdleTimers::pointerIdleGraceMs))
        return IdleTimers::pointerWatchedMs;
    return IdleTimers::pointerIdleMs;
}

nlohmann::json PointerStream::cropMessage(const platform::CaptureRect& crop, int pxW, int pxH, int version)
{
    nlohmann::json m { { "t", "crop" }, { "x", crop.x }, { "y", crop.y }, { "w", crop.width },
        { "h", crop.height }, { "pxW", pxW }, { "pxH", pxH } };
    if (version > 0)
        m["v"] = version;
    return m;
}

PointerStream::PointerStream(Hooks hooks)
    : h_(std::move(hooks))
{
}

PointerStream::~PointerStream()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void PointerStream::start()
{
    std::lock_guard guard(lock_);
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void PointerStream::wake()
{
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    changed_.notify_all();
}

int PointerStream::currentPeriodMs() const
{
    std::lock_guard guard(lock_);
    return periodMs_;
}

void PointerStream::run()
{
    // A steady deadline schedule: each tick is due one period after the previous deadline.
    auto due = std::chrono::steady_clock::now() + h_.firstTick;
    bool first = true;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            while (!stopping_) {
                if (woken_ && !first) {
                    // A new viewer: watched period from now, next tick one watched period later.
                    woken_ = false;
                    lastWatched_ = std::chrono::steady_clock::now();
                    if (periodMs_ != IdleTimers::pointerWatchedMs) {
                        periodMs_ = IdleTimers::pointerWatchedMs;
                        due = lastWatched_ + std::chrono::milliseconds(periodMs_);
                    }
                }
                if (changed_.wait_until(guard, due) == std::cv_status::timeout)
                    break;
            }
            if (stopping_)
                return;
        }
        first = false;
        tick();
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(lock_);
        due += std::chrono::milliseconds(periodMs_);
        if (due < now)
            due = now + std::chrono::milliseconds(periodMs_);
    }
}

void PointerStream::tick()
{
    const bool watched = h_.watched && h_.watched();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (watched)
            lastWatched_ = now;
        periodMs_ = periodMs(watched, now - lastWatched_, h_.slowWhenIdle);
    }
    if (!watched)
        return;
    const auto pointer = h_.pointer ? h_.pointer() : std::nullopt;
    const auto bounds = h_.displayBounds ? h_.displayBounds() : std::nullopt;
    if (!pointer || !bounds)
        return;
    const auto at = position(*pointer, *bounds, h_.crop ? h_.crop() : platform::CaptureRect { 0, 0, 1, 1 });
    if (!at)
        return;
    {
        std::lock_guard guard(lock_);
        if (*at == last_)
            return;
        last_ = *at;
    }
    h_.send({ { "t", "ptr" }, { "x", at->first }, { "y", at->second } });
}

} // namespace kovra
