#include "app/viewer/picture/watch_report.h"

namespace kovra::viewer {

namespace {
constexpr double kHiddenReportAfter = 60.0;
constexpr double kScreenSharingAfter = 2.0;
} // namespace

WatchReport::Action WatchReport::applyVisibility(double now)
{
    const bool shouldCount = lock == Lock::coveredWatched || (lock == Lock::off && windowVisible);
    if (!shouldCount) {
        if (!visible)
            return Action::none;
        visible = false;
        hiddenSince = now;
        return Action::none;
    }
    const bool next = !followParked;
    if (next == visible)
        return Action::none;
    visible = next;
    if (!visible) {
        hiddenSince = now;
        return Action::none;
    }
    hiddenSince.reset();
    shownAt = now;
    reportedScreenSharing = false;
    if (reportedHidden || unsureAfterRejoin) {
        reportedHidden = false;
        unsureAfterRejoin = false;
        introducedThisJoin = true;
        resumedAt = now;
        return Action::visible;
    }
    return Action::none;
}

WatchReport::Action WatchReport::report(bool screenSharing)
{
    reportedHidden = true;
    unsureAfterRejoin = false;
    introducedThisJoin = true;
    reportedScreenSharing = screenSharing;
    return Action::hidden;
}

WatchReport::Action WatchReport::tick(double now, bool hostSupports, bool live)
{
    if (!hostSupports || !live || visible || !hiddenSince)
        return Action::none;
    const double hidden = now - *hiddenSince;
    if (screenSharingInFront && screenSharingSince) {
        const bool ss = now - *screenSharingSince >= kScreenSharingAfter;
        if (reportedHidden) {
            if (ss == reportedScreenSharing)
                return Action::none;
            reportedScreenSharing = ss;
            return Action::screenSharing;
        }
        if (ss)
            return hidden >= kScreenSharingAfter ? report(true) : Action::none;
    }
    if (reportedHidden) {
        if (reportedScreenSharing) {
            reportedScreenSharing = false;
            return Action::screenSharing;
        }
        return Action::none;
    }
    return hidden >= kHiddenReportAfter ? report(false) : Action::none;
}

void WatchReport::rejoined()
{
    if (reportedHidden)
        unsureAfterRejoin = true;
    reportedHidden = false;
    reportedScreenSharing = false;
    introducedThisJoin = false;
}

} // namespace kovra::viewer
