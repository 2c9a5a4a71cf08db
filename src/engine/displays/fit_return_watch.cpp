#include "engine/displays/fit_return_watch.h"

#include "engine/displays/fit_ask_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kovra {
namespace {

std::string whole(double seconds)
{
    return std::to_string(static_cast<int64_t>(std::trunc(std::clamp(seconds, -1e12, 1e12))));
}

} // namespace

std::string ReturnByHand::Verdict::printed() const
{
    switch (kind) {
    case Kind::putBack:
        return "putBack(" + how + ")";
    case Kind::ask:
        return "ask";
    case Kind::nothing:
        break;
    }
    return "nothing";
}

ReturnByHand::Verdict ReturnByHand::decide(
    const std::vector<double>& idles, bool hardwareClock, bool screenSharingLive, double within)
{
    using Kind = Verdict::Kind;
    if (screenSharingLive)
        return { Kind::nothing, {} };
    if (idles.size() < 5)
        return { Kind::ask, {} };
    const bool recent
        = std::any_of(idles.begin(), idles.begin() + 5, [within](double idle) { return idle <= within; });
    if (!hardwareClock)
        return { recent ? Kind::ask : Kind::nothing, {} };
    if (!recent)
        return { Kind::nothing, {} };
    if (idles[3] <= within)
        return { Kind::putBack, "key " + whole(idles[3]) + "s ago" };
    if (idles[1] <= within || idles[2] <= within)
        return { Kind::putBack, "click " + whole(std::min(idles[1], idles[2])) + "s ago" };
    return { Kind::ask, {} };
}

bool ReturnByHand::steadyMove(const std::vector<bool>& ticks, double sinceRemoteInput)
{
    if (!(sinceRemoteInput >= viewerIdleForMove))
        return false;
    const size_t from = ticks.size() > size_t(moveWindow) ? ticks.size() - moveWindow : 0;
    return std::count(ticks.begin() + from, ticks.end(), true) >= steadyTicks;
}

FitReturnWatch::FitReturnWatch(double start, DeviceKey deviceKey)
    : start_(start)
    , deviceKey_(deviceKey)
{
}

bool FitReturnWatch::hiddenOwnerStillReleases(const Facts& f, const std::string& owner)
{
    if (!f.fitActive || f.owner != owner)
        return false;
    return FitAskPolicy::releaseForScreenSharing(f.hiddenFor.value_or(0), f.screenSharingInFront, f.permanent);
}

FitReturnWatch::Step FitReturnWatch::pass(const Facts& f, double now)
{
    using Act = Step::Act;
    Step step;
    if (!f.fitActive) {
        step.act = Act::end;
        return step;
    }
    const FitAskPolicy::DeviceKey key = deviceKey_ ? FitAskPolicy::DeviceKey(deviceKey_)
                                                   : FitAskPolicy::DeviceKey(FitAskPolicy::viewingDevice);
    // One display has one shape.
    if (!f.inTransit
        && (FitAskPolicy::otherMacViewerPresent(f.fitViewers, f.owner, key)
            || (FitAskPolicy::isMacViewer(f.owner) && f.fitDevices >= 2))) {
        step.act = Act::releaseOtherViewer;
        step.lines.push_back(
            "fitScreen: another viewer joined a computer's fit screen — putting this computer's own screen "
            "back (one display has one shape)");
        return step;
    }
    // The owner's window is hidden while the machine is used through a VNC session.
    if (!f.inTransit && f.hiddenFor && !f.permanent) {
        const double span = std::min(now - start_, *f.hiddenFor);
        const bool holds = FitAskPolicy::releaseForScreenSharing(span, f.screenSharingInFront, f.permanent);
        if (holds && f.screenSharingLive) {
            const std::string why = f.screenSharingInFront == true
                ? "has the desktop's VNC viewer in front (hidden " + whole(span) + "s)"
                : "has been hidden " + whole(span) + "s while a VNC session of this computer is live";
            step.act = Act::releaseHiddenOwner;
            step.lines.push_back("fitScreen: " + f.owner + " " + why
                + "; putting this computer's own screen back so the VNC session sees it at full size");
            return step;
        }
    }
    const bool settled = now - start_ >= 10; // input right after a build is not the person's return
    // A steady trackpad movement with the viewer idle.
    if (settled && !f.kept && f.hardwareClock && f.idles.size() >= 5 && !f.screenSharingLive) {
        ticks_.push_back(std::min(f.idles[0], f.idles[4]) <= 1.0);
        if (ticks_.size() > size_t(ReturnByHand::moveWindow))
            ticks_.erase(ticks_.begin());
        if (ReturnByHand::steadyMove(ticks_, f.sinceRemoteInput) && f.returnedByHandCallback) {
            const std::string how
                = "steady trackpad movement with the viewer idle " + whole(f.sinceRemoteInput) + "s";
            step.act = Act::putBack;
            step.how = how;
            step.reason = "he came back to this computer (" + how + ")";
            step.lines.push_back("fitScreen: " + how
                + " at this computer's own trackpad — putting this computer's own screen back by itself; " + f.owner
                + " stays connected (" + f.presenceDetail + ")");
            return step;
        }
    }
    // Somebody at the machine's own keyboard or mouse.
    if (settled && f.physicallyActiveWithin3) {
        if (offered_ && f.kept)
            return step;
        if (f.screenSharingLive) {
            if (!screenSharingNoted_) {
                screenSharingNoted_ = true;
                step.lines.push_back(
                    "fitScreen: input arrived while a VNC session of this computer is live — read "
                    "as remote, no welcome-back offer");
            }
            return step;
        }
        const auto verdict = ReturnByHand::decide(
            f.hardwareClock ? f.idles : std::vector<double> {}, f.hardwareClock, false, 3);
        if (verdict.kind == ReturnByHand::Verdict::Kind::putBack && f.returnedByHandCallback) {
            step.act = Act::putBack;
            step.how = verdict.how;
            step.reason
                = "he came back to this computer (" + verdict.how + (offered_ ? ", after the question" : "") + ")";
            step.lines.push_back("fitScreen: " + verdict.how
                + " at this computer's own keyboard or trackpad — putting this computer's own screen back by itself; "
                + f.owner + " stays connected; no viewer reshapes this computer until it has been idle 300s ("
                + f.presenceDetail + ")");
            return step;
        }
        if (!offered_) {
            offered_ = true;
            const std::string detail = verdict.kind == ReturnByHand::Verdict::Kind::ask
                ? "a move alone, or no hardware clock"
                : verdict.printed();
            step.act = Act::offer;
            step.lines.push_back(
                "fitScreen: somebody is using this computer's own keyboard or mouse — offering to put the "
                "screen back, and still watching: the first key or click puts it back by itself ("
                + detail + "; " + f.presenceDetail + ")");
        }
    }
    return step;
}

} // namespace kovra
