#include "app/viewer/control/control_timers.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kovra::viewer::control {

namespace {

class MainLoopTimers final : public ControlTimers {
public:
    ~MainLoopTimers() override
    {
        for (auto& [id, timer] : timers_)
            delete timer;
    }
    Id after(double seconds, std::function<void()> fn) override
    {
        const Id id = next_++;
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        timers_[id] = timer;
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, fn = std::move(fn)] {
            auto it = timers_.find(id);
            if (it == timers_.end())
                return;
            it->second->deleteLater();
            timers_.erase(it);
            fn();
        });
        const double ms = std::clamp(std::isfinite(seconds) ? seconds * 1000.0 : 0.0, 0.0, 86'400'000.0);
        timer->start(std::chrono::milliseconds(static_cast<int64_t>(std::llround(ms))));
        return id;
    }
    void cancel(Id id) override
    {
        auto it = timers_.find(id);
        if (it == timers_.end())
            return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    Id next_ = 1;
    std::map<Id, QTimer*> timers_;
};

} // namespace

std::unique_ptr<ControlTimers> ControlTimers::mainLoop()
{
    return std::make_unique<MainLoopTimers>();
}

ControlTimers::Id ManualTimers::after(double seconds, std::function<void()> fn)
{
    const Id id = next_++;
    due_[id] = Due { clock_.uptime() + std::max(0.0, seconds), std::move(fn) };
    return id;
}

void ManualTimers::advance(double seconds)
{
    const double end = clock_.uptime() + seconds;
    // Bounded: each pass fires one timer; a timer re-arming itself at zero delay cannot spin forever.
    for (int pass = 0; pass < 100'000; ++pass) {
        auto next = std::min_element(
            due_.begin(), due_.end(), [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        if (next == due_.end() || next->second.at > end)
            break;
        if (next->second.at > clock_.uptime())
            clock_.advance(next->second.at - clock_.uptime());
        auto fn = std::move(next->second.fn);
        due_.erase(next);
        fn();
    }
    if (end > clock_.uptime())
        clock_.advance(end - clock_.uptime());
}

} // namespace kovra::viewer::control
