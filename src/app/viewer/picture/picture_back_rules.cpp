#include "app/viewer/picture/picture_back_rules.h"

namespace kovra::viewer::PictureBackRules {

std::optional<double> keptFrame(
    std::optional<double> kept, double gapStartedAt, std::optional<double> lastFrameAt, const Track& track)
{
    if (kept && (!track.subscribed || (track.since && *kept < *track.since)))
        kept.reset();
    if (!kept && track.subscribed && lastFrameAt && *lastFrameAt > gapStartedAt
        && (!track.since || *lastFrameAt >= *track.since))
        kept = lastFrameAt;
    return kept;
}

bool back(double now, std::optional<double> kept)
{
    return kept && now - *kept >= kHold;
}

} // namespace kovra::viewer::PictureBackRules
