#include "app/viewer/model/revive_status.h"

#include <qcoro/qcorotimer.h>

namespace kovra::viewer {

ReviveStatus::ReviveStatus(Sleep sleep)
    : sleep_(std::move(sleep))
    , alive_(std::make_shared<bool>(true))
{
    if (!sleep_)
        sleep_ = [](std::chrono::milliseconds span) -> QCoro::Task<void> { co_await QCoro::sleepFor(span); };
}

ReviveStatus::~ReviveStatus()
{
    *alive_ = false;
}

void ReviveStatus::set(const std::string& deviceId, const std::string& text)
{
    auto next = lines.get();
    next[deviceId] = text;
    lines.set(std::move(next));
}

void ReviveStatus::attemptEnded(const std::string& deviceId)
{
    auto expiry
        = [](ReviveStatus* self, std::shared_ptr<bool> alive, std::string deviceId) -> QCoro::Task<void> {
        const auto waiting = self->sleep_(kExpiry);
        co_await waiting;
        if (!*alive)
            co_return;
        auto next = self->lines.get();
        if (next.erase(deviceId))
            self->lines.set(std::move(next));
    }(this, alive_, deviceId);
    (void)expiry; // runs on by itself
}

} // namespace kovra::viewer
