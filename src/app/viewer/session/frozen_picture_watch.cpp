#include "app/viewer/session/frozen_picture_watch.h"

#include <cstdio>

namespace kovra {

namespace {

std::string frozenRounded(const char* format, double value)
{
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string wholeSeconds(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

} // namespace

void FrozenPictureWatch::forgetProbe()
{
    firstPingAt.reset();
    pong.reset();
    stillLoggedAt.reset();
}

FrozenPictureWatch::Action FrozenPictureWatch::tick(
    const Facts& f, const std::string& deviceName, const std::function<void(const std::string&)>& log)
{
    const double now = f.now;
    const bool anyFrame = f.lastFrameAt.has_value();
    const std::optional<double> firstWait
        = !anyFrame && f.subscribedAt ? std::optional<double>(now - *f.subscribedAt) : std::nullopt;
    const double sinceFrame = anyFrame ? now - *f.lastFrameAt : 0;
    const bool pongUsable = pong && now - pong->at <= 45;
    const bool hostCountsMe = !pong || !pong->viewers || *pong->viewers != 0;
    bool typingNow = false;
    if (anyFrame && f.lastInputSentAt) {
        const double sinceInput = now - *f.lastInputSentAt;
        typingNow = sinceInput >= 2 && sinceInput <= 30 && sinceFrame > sinceInput;
    }
    const bool typing = typingLatched || typingNow;
    const double frozenAge = typing ? 15 : 90;
    const double answerWait = typing ? 20 : 90;
    const std::string suffix = typing ? " while you were typing" : "";

    auto clearProbe = [&] {
        if (firstPingAt)
            log("tarnwell: frozen-picture probe cleared for " + deviceName + " (frames are arriving again)");
        forgetProbe();
        typingLatched = false;
        return Action {};
    };
    auto pingStep = [&](bool stillReport) {
        Action action;
        const double rest = typingLatched ? 10 : 30;
        if (!lastPingAt || now - *lastPingAt >= rest) {
            lastPingAt = now;
            action.kind = Action::Kind::ping;
            action.noFrame = !anyFrame;
        }
        if (stillReport && (!stillLoggedAt || now - *stillLoggedAt > 300)) {
            stillLoggedAt = now;
            log("tarnwell: " + deviceName
                + "'s screen is still (host capturing at 0 fps, not in standby); nothing to reconnect");
        }
        return action;
    };
    auto rebuild = [&](const std::string& reason) {
        if (lastActionAt && now - *lastActionAt <= (typing ? 60 : 300))
            return Action {}; // inside the spacing: decided again next tick, without a ping
        lastActionAt = now;
        typingLatched = false;
        const double from = f.lastFrameAt ? *f.lastFrameAt : f.subscribedAt ? *f.subscribedAt : now;
        log("tarnwell: FROZEN PICTURE for " + deviceName + ": "
            + (anyFrame ? "no frames for" : "no first frame") + " " + wholeSeconds(now - from) + "s and "
            + reason + " — reconnecting");
        forgetProbe();
        Action action;
        action.kind = Action::Kind::rebuild;
        action.reason = reason;
        action.lostSince = from;
        return action;
    };

    if (!f.linkUp)
        return clearProbe();
    const bool frozen = anyFrame ? sinceFrame > frozenAge : firstWait && *firstWait > 20;
    if (!frozen)
        return clearProbe();

    if (!firstPingAt) {
        firstPingAt = now;
        lastPingAt.reset();
        if (typingNow) {
            typingLatched = true;
            log("tarnwell: typing into " + deviceName + " with no picture change — short budgets latched");
        }
        const std::string what = anyFrame
            ? "no frames for " + wholeSeconds(sinceFrame) + "s"
            : "no first frame " + wholeSeconds(*firstWait) + "s after subscribing";
        log("tarnwell: " + what + " from " + deviceName
            + " with the link up — asking the host whether it is sending");
        return pingStep(false);
    }
    const double sinceFirstPing = now - *firstPingAt;
    if (!pongUsable) {
        if (sinceFirstPing > answerWait)
            return rebuild(frozenRounded("no answer from the host for %.0fs", sinceFirstPing) + suffix);
        return pingStep(false);
    }
    if (pong->standby)
        return rebuild("the host stopped capturing for no viewer with this seat present" + suffix);
    if (pong->stalled)
        return rebuild("the host reports its capture stalled" + suffix);
    if (!hostCountsMe)
        return rebuild("the host counts no viewer with this seat present" + suffix);
    if (pong->capFps > 0.5)
        return rebuild(
            frozenRounded("the host is capturing %.0f fps and none of it arrives", pong->capFps) + suffix);
    if (anyFrame)
        return pingStep(true);
    if (sinceFirstPing > 90)
        return rebuild(frozenRounded("no first frame after %.0fs of asking the host", sinceFirstPing));
    return pingStep(false);
}

} // namespace kovra
