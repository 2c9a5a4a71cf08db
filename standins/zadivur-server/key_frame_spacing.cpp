#include "key_frame_spacing.h"

namespace kovra::zadivur_server {

std::optional<std::chrono::milliseconds> KeyFrameSpacing::request(Clock::time_point now)
{
    if (deferred_)
        return std::nullopt;
    if (!last_ || now - *last_ >= interval_)
        return std::chrono::milliseconds(0);
    deferred_ = true;
    return std::chrono::ceil<std::chrono::milliseconds>(*last_ + interval_ - now);
}

void KeyFrameSpacing::sent(Clock::time_point now)
{
    last_ = now;
    deferred_ = false;
}

} // namespace kovra::zadivur_server
