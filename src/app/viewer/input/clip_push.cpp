#include "app/viewer/input/clip_push.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra::viewer {

namespace ClipSend {

std::int64_t base64Size(std::int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    const std::int64_t groups = bytes / 3 + (bytes % 3 != 0 ? 1 : 0);
    if (groups > std::numeric_limits<std::int64_t>::max() / 4)
        return std::numeric_limits<std::int64_t>::max();
    return groups * 4;
}

bool fitsSinglePacket(std::int64_t bytes, std::int64_t budget)
{
    return base64Size(bytes) <= budget;
}

ClipSendPlan plan(
    std::optional<std::int64_t> imageBytes, bool hasText, std::int64_t maxImageBytes, std::int64_t budget)
{
    if (hasText)
        return { ClipSendPlan::Kind::text };
    if (!imageBytes || *imageBytes <= 0)
        return { ClipSendPlan::Kind::nothing };
    if (*imageBytes > maxImageBytes)
        return { ClipSendPlan::Kind::tooBig, false, *imageBytes };
    return { ClipSendPlan::Kind::image, !fitsSinglePacket(*imageBytes, budget) };
}

} // namespace ClipSend

void ClipInFlight::sent(std::optional<std::string> imageID, std::int64_t bytes, double now)
{
    push = Push { std::move(imageID), bytes, now };
}

std::optional<double> ClipInFlight::stillOnItsWay(const std::string& imageID, double now) const
{
    if (push && push->imageID && *push->imageID == imageID && now - push->at < receiptWindow)
        return now - push->at;
    return std::nullopt;
}

bool ClipInFlight::confirmed(const std::string& imageID) const
{
    return confirmedImageID && *confirmedImageID == imageID;
}

ClipInFlight::Notice ClipInFlight::notice(bool byPush, double now)
{
    if (byPush && push && now - push->at < receiptWindow) {
        Push taken = std::move(*push);
        push.reset();
        confirmedImageID = taken.imageID;
        const double ms = std::round(std::max(0.0, now - taken.at) * 1000.0); // round: halves away from zero
        return { true, taken.imageID, taken.bytes, static_cast<std::int64_t>(ms) };
    }
    confirmedImageID.reset();
    return {};
}

void ClipPushQueue::stage(std::string text, std::int64_t changeCount, double now)
{
    pending = std::move(text);
    pendingChangeCount = changeCount;
    nextAttemptAt = now;
}

void ClipPushQueue::sent(std::int64_t changeCount)
{
    if (pending && changeCount == pendingChangeCount) {
        pending.reset();
        nextAttemptAt = 0;
    }
}

std::optional<std::string> ClipPushQueue::due(double now)
{
    if (!pending || now < nextAttemptAt)
        return std::nullopt;
    nextAttemptAt = now + resendInterval;
    return pending;
}

void ClipPushQueue::transportReady(double now)
{
    if (pending)
        nextAttemptAt = now;
}

} // namespace kovra::viewer
