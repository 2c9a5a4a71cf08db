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
    : core_(std::make_shared<Core>())
{
    core_->h = std::move(hooks);
}

PointerStream::~PointerStream()
{
    {
        std::lock_guard guard(core_->lock);
        core_->stopping = true;
    }
    core_->changed.notify_all();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // destroyed from its own hook: the thread ends on its own
    else
        thread_.join();
}

void PointerStream::start()
{
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([core = core_] { run(core); });
}

void PointerStream::wake()
{
    {
        std::lock_guard guard(core_->lock);
        core_->woken = true;
    }
    core_->changed.notify_all();
}

int PointerStream::currentPeriodMs() const
{
    std::lock_guard guard(core_->lock);
    return core_->periodMs;
}

void PointerStream::run(const std::shared_ptr<Core>& core)
{
    // A steady deadline schedule: each tick is due one period after the previous deadline.
    auto due = std::chrono::steady_clock::now() + core->h.firstTick;
    bool first = true;
    for (;;) {
        {
            std::unique_lock guard(core->lock);
            while (!core->stopping) {
                if (core->woken && !first) {
                    // A new viewer: watched period from now, next tick one watched period later.
                    core->woken = false;
                    core->lastWatched = std::chrono::steady_clock::now();
                    if (core->periodMs != IdleTimers::pointerWatchedMs) {
                        core->periodMs = IdleTimers::pointerWatchedMs;
                        due = core->lastWatched + std::chrono::milliseconds(core->periodMs);
                    }
                }
                if (core->changed.wait_until(guard, due) == std::cv_status::timeout)
                    break;
            }
            if (core->stopping)
                return;
        }
        first = false;
        tick(*core);
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(core->lock);
        due += std::chrono::milliseconds(core->periodMs);
        if (due < now)
            due = now + std::chrono::milliseconds(core->periodMs);
    }
}

void PointerStream::tick(Core& core)
{
    const auto& h = core.h;
    const bool watched = h.watched && h.watched();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(core.lock);
        if (watched)
            core.lastWatched = now;
        core.periodMs = periodMs(watched, now - core.lastWatched, h.slowWhenIdle);
    }
    if (!watched)
        return;
    const auto pointer = h.pointer ? h.pointer() : std::nullopt;
    const auto bounds = h.displayBounds ? h.displayBounds() : std::nullopt;
    if (!pointer || !bounds)
        return;
    const auto at = position(*pointer, *bounds, h.crop ? h.crop() : platform::CaptureRect { 0, 0, 1, 1 });
    if (!at)
        return;
    {
        std::lock_guard guard(core.lock);
        if (*at == core.last)
            return;
        core.last = *at;
    }
    h.send({ { "t", "ptr" }, { "x", at->first }, { "y", at->second } });
}

} // namespace kovra
