// Whether the session window is really being watched, what the host was told about it, and when to
// tell it again, so a host idles its capture for a window nobody can see. Times are seconds of
// uptime; the session feeds the facts and sends a "watching" message for every action but `none`.
#pragma once

#include <optional>

namespace kovra::viewer {

struct WatchReport {
    enum class Lock { off, coveredUnwatched, coveredWatched };
    enum class Action { none, hidden, visible, screenSharing };

    bool screenSharingInFront = false;
    std::optional<double> screenSharingSince;
    bool reportedScreenSharing = false;
    bool windowVisible = true;
    Lock lock = Lock::off;
    bool visible = true;
    std::optional<double> hiddenSince;
    bool reportedHidden = false;
    std::optional<double> resumedAt;
    std::optional<double> shownAt;
    bool unsureAfterRejoin = false;
    bool introducedThisJoin = false;
    bool cablePicture = false;
    std::optional<double> cableEndedAt;
    bool followParked = false;
    bool operator==(const WatchReport&) const = default;

    Action applyVisibility(double now);
    /// `hostSupports`: the host was heard on this join and offers "watching".
    Action tick(double now, bool hostSupports, bool live);
    void rejoined();

private:
    Action report(bool screenSharing);
};

} // namespace kovra::viewer
