#include "app/viewer/picture/mac_fit_ask.h"

#include "app/viewer/control/fit_screen.h"

#include <algorithm>
#include <cmath>

namespace kovra::viewer::MacFitAsk {

namespace {

SizeD asDouble(SizeI s)
{
    return { double(s.w), double(s.h) };
}

bool atLeastMin(SizeI s)
{
    return s.w >= minPx.w && s.h >= minPx.h;
}

Decision askFor(const Input& in, SizeI size)
{
    if (in.asks < maxAsks)
        return Ask { size.w, size.h };
    return Wait { "asked " + std::to_string(maxAsks) + " times on this connection" };
}

Decision shapeCheck(const Input& in, SizeI t)
{
    const auto v = in.viewPx;
    const auto s = in.streamPx;
    if (!(v.w > 0 && v.h > 0 && s.w > 0 && s.h > 0))
        return Wait { "the shapes already match" };
    const double viewAspect = v.w / v.h;
    const double streamAspect = s.w / s.h;
    if (std::abs(viewAspect - streamAspect) / streamAspect <= aspectSlack)
        return Wait { "the shapes already match" };
    return askFor(in, t);
}

} // namespace

bool isFinalRefusal(const std::string& reason)
{
    return reason == "tooManyChanges" || reason == "extendScreen";
}

double refusalHold(const std::string& reason)
{
    return reason == "personReturned" ? 300 : refusalCooldown;
}

Decision decide(const Input& in)
{
    if (!in.enabled)
        return Wait { "off in the View menu" };
    if (!in.hostSupports)
        return Wait { "the other computer's Kovra does not offer this yet" };
    if (in.refusal) {
        const auto& reason = in.refusal->reason;
        if (isFinalRefusal(reason))
            return Wait { "the other computer said no on this connection (" + reason + ")" };
        if (in.refusal->secondsAgo < refusalHold(reason))
            return Wait { "the other computer said no a moment ago (" + reason + ")" };
    }
    if (!in.canDrive)
        return Wait { "this computer is not driving" };
    if (in.floor == FloorState::unknown)
        return Wait { "the other computer has not said who is driving it yet" };
    if (in.floor == FloorState::other)
        return Wait {
            "another device is driving the other computer; this window is fitted the moment this computer drives it"
        };

    if (in.opening && !in.lastAsk && in.asks == 0 && atLeastMin(*in.opening))
        return askFor(in, *in.opening);

    if (in.screenChange && in.screenChange->secondsAgo <= screenChangeWindow && in.lastAsk) {
        const auto& c = *in.screenChange;
        if (c.fullScreenOwed && c.secondsAgo < fullScreenWait)
            return Wait { "the window is on its way to full screen on this display" };
        if (!c.remembered) {
            if (c.fullScreen && c.hostAnswersSaved && !c.savedAskedSecondsAgo && !c.hostHasNoShape) {
                if (in.asks < maxAsks)
                    return AskSaved {};
                return Wait { "asked " + std::to_string(maxAsks) + " times on this connection" };
            }
            if (c.savedAskedSecondsAgo && *c.savedAskedSecondsAgo < savedAnswerWait && !c.hostHasNoShape)
                return Wait { "the other computer is fetching the shape it has on file for this display" };
        } else {
            const SizeI r = *c.remembered;
            const bool viewMatches = !(in.viewPx.w > 0 && in.viewPx.h > 0)
                || (std::abs(in.viewPx.w - r.w) / r.w <= sizeSlack
                    && std::abs(in.viewPx.h - r.h) / r.h <= sizeSlack);
            if (!c.askedRemembered && atLeastMin(r) && (c.fullScreen || viewMatches) && *in.lastAsk != r)
                return askFor(in, r);
        }
        if (c.hidden)
            return Wait { "the window is hidden" };
    }

    if (in.arriving)
        return Wait { "the window is still arriving; the size it opened with stands" };
    if (!in.streamStable || !(in.streamPx.w > 0))
        return Wait { "the picture has not settled" };
    if (!in.viewPxSettled)
        return Wait { "the window is still changing size" };
    if (!(in.viewPx.w >= minPx.w) || !(in.viewPx.h >= minPx.h))
        return Wait { "the window is too small to shape a screen for" };

    const auto [tw, th] = control::FitRules::target(in.viewPx.w, in.viewPx.h);
    const SizeI t { tw, th };
    if (!in.lastAsk) {
        if (in.viewPx.w >= starvedFactor * in.streamPx.w && in.viewPx.h >= starvedFactor * in.streamPx.h)
            return askFor(in, t);
        return shapeCheck(in, t);
    }

    const SizeI L = *in.lastAsk;
    bool repeatAsk = false;
    if (!in.refusal && L.w > 0) {
        const bool sameAspect = L.h > 0 ? !aspectDiffers(asDouble(t), asDouble(L)) : true;
        if (sameAspect && std::abs(double(t.w - L.w)) / L.w < 0.02) {
            if (!in.lastAskSecondsAgo)
                return Wait { "already asked for this shape" };
            const double ago = *in.lastAskSecondsAgo;
            const bool starved = L.w >= starvedFactor * in.streamPx.w && L.h >= starvedFactor * in.streamPx.h
                && ago >= sizeReleaseWait;
            const bool stale = ago >= refusalCooldown && in.streamPx.w > 0 && in.streamPx.h > 0 && L.h > 0
                && aspectDiffers(in.streamPx, asDouble(L));
            if (starved)
                repeatAsk = true;
            else if (!stale)
                return Wait { "already asked for this shape" };
        }
    }
    if (t.w > 0 && t.h > 0 && L.w > 0 && L.h > 0) {
        if (std::abs(double(t.w - L.w)) / L.w > sizeSlack || std::abs(double(t.h - L.h)) / L.h > sizeSlack
            || repeatAsk)
            return askFor(in, t);
    } else if (repeatAsk) {
        return askFor(in, t);
    }
    return shapeCheck(in, t);
}

bool aspectDiffers(SizeD a, SizeD b)
{
    if (!(a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0))
        return false;
    return std::abs(a.w / a.h - b.w / b.h) / (b.w / b.h) > aspectSlack;
}

bool hiddenMayAsk(const std::optional<ScreenChange>& change, bool screenSharingInFront)
{
    if (!change || change->fullScreenOwed || !(change->secondsAgo <= screenChangeWindow)
        || screenSharingInFront || !change->fullScreen)
        return false;
    if (change->remembered && change->remembered->w > 0)
        return !change->askedRemembered;
    return !change->remembered && change->hostAnswersSaved && !change->savedAskedSecondsAgo
        && !change->hostHasNoShape;
}

} // namespace kovra::viewer::MacFitAsk
