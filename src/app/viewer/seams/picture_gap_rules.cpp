#include "app/viewer/seams/picture_gap_rules.h"

namespace kovra::viewer::PictureGapRules {

namespace {
// A host report of sending that covers the last frame shown comes up to a report's second plus a
// stats tick after it.
constexpr double kReportLagSeconds = 3;
} // namespace

bool pictureMissing(double now, std::optional<double> lastFrameAt, std::optional<double> lastHeardAt,
    std::optional<double> sendingSaidAt)
{
    if (!lastFrameAt || now - *lastFrameAt <= kGoneSeconds)
        return false;
    if (!lastHeardAt || now - *lastHeardAt > kGoneSeconds)
        return true;
    return sendingSaidAt && *sendingSaidAt > *lastFrameAt + kReportLagSeconds;
}

} // namespace kovra::viewer::PictureGapRules
