// The fit-screen tick: facts, guards, the hold and size memory, then the decision and the ask.
#include "app/viewer/control/control_channel.h"

#include <cmath>
#include <cstdio>

namespace kovra::viewer::control {

namespace {

std::string oneDecimal(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

std::string sizeText(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

int truncated(double v)
{
    return std::isfinite(v) ? static_cast<int>(std::clamp(v, -1e6, 1e6)) : 0;
}

} // namespace

void ControlChannel::fitTick(bool extra)
{
    if (stopped_ || p_.session->stopped())
        return;
    auto& f = s_.fit;
    const auto& v = fitView;
    const double now = uptime();
    auto whyOnce = [&](const std::string& reason, const std::string& line) {
        if (f.lastWhy == reason)
            return;
        f.lastWhy = reason;
        log(line);
    };

    // Window size count: extra ticks see it without advancing it.
    if (v.viewW <= 0 || v.viewW != f.prevViewW || v.viewH != f.prevViewH) {
        f.viewPxHeld = 0;
        f.viewPxChangedAt = now;
    } else if (!extra) {
        ++f.viewPxHeld;
    }
    f.prevViewW = v.viewW;
    f.prevViewH = v.viewH;
    if (f.screenChange && now - f.screenChange->at > 8.0)
        f.screenChange.reset();

    const auto& key = v.screen;
    std::optional<FitScreenChange> change;
    if (f.screenChange && key && f.screenChange->screen == key->uuid && p_.deviceId) {
        FitScreenChange c;
        c.secondsAgo = now - f.screenChange->at;
        if (!f.screenChange->sameScreen && p_.fitMemory)
            if (auto size = p_.fitMemory->size(*p_.deviceId, key->uuid, wallSeconds()))
                c.remembered = std::make_pair(size->w, size->h);
        c.fullScreen = v.fullScreen;
        c.fullScreenOwed = !v.fullScreen && v.opensFullScreen
            && (!f.screenChange->leftFullScreen || (f.displaysChangedAt && now - *f.displaysChangedAt < 6.0));
        c.hostAnswersSaved
            = !f.screenChange->sameScreen && s_.hostHeardThisJoin && s_.hostCaps.contains("fitSaved");
        c.askedRemembered = f.screenChange->askedRemembered;
        if (f.savedAsk && f.savedAsk->first == key->uuid)
            c.savedAskedSecondsAgo = now - f.savedAsk->second;
        c.hostHasNoShape = f.savedUnknown == key->uuid;
        c.hidden = v.hidden;
        change = c;
    }
    const bool settled = FitRules::settled(f.viewPxHeld, now - f.viewPxChangedAt,
        change ? std::optional<double>(change->secondsAgo) : std::nullopt, v.inLiveResize);

    if (p_.session->fitThisMacBusy()) {
        const std::string reason = "this computer is locked or showing another device's screen";
        whyOnce(reason, "tarnwell: fitScreen not asked: " + reason);
        return;
    }
    const auto& opening = v.opening;
    const bool carried = f.carry && opening;
    if (!carried && !v.fullScreen && f.askedConnection != v.connectedAt && p_.deviceId && v.opensFullScreen
        && v.connectedAt && now - *v.connectedAt < 10.0) {
        const std::string reason = "the window is about to go full screen";
        whyOnce(reason, "tarnwell: fitScreen not asked: " + reason);
        return;
    }
    if (v.hidden && !(carried && !v.screenSharingInFront)
        && !(p_.fitDecide.hiddenMayAsk && p_.fitDecide.hiddenMayAsk(change, v.screenSharingInFront))) {
        const std::string reason = "the window is hidden";
        whyOnce(reason, "tarnwell: fitScreen not asked: " + reason);
        return;
    }

    // Hold and size memory.
    const bool stable = v.shownHeldFor >= 2.0 && v.revealed;
    if (FitRules::holds(v.shownW, v.shownH, f.lastAsk, stable)) {
        if (!f.heldSince)
            f.heldSince = now;
        if (f.lastAsk && f.lastAskParams && p_.deviceId && key && f.lastAskScreen == key->uuid) {
            const FitSize size { f.lastAsk->first, f.lastAsk->second, f.lastAskParams->first,
                f.lastAskParams->second };
            if (!(f.savedSize && f.savedSize->first == key->uuid && f.savedSize->second == size)) {
                f.savedSize = std::make_pair(key->uuid, size);
                if (p_.fitMemory
                    && p_.fitMemory->remember(*p_.deviceId, key->uuid, key->name, size, wallSeconds()))
                    log("tarnwell: fitScreen " + sizeText(size.w, size.h) + " saved as " + p_.deviceName
                        + "'s size on " + key->name);
            }
        }
    } else {
        f.heldSince.reset();
    }
    if (f.asks > 0 && f.heldSince && FitRules::budgetResets(now - *f.heldSince)) {
        log("tarnwell: fitScreen held 60s at " + sizeText(v.shownW, v.shownH) + "; the ask count ("
            + std::to_string(f.asks) + ") starts over");
        f.asks = 0;
    }
    if (fitFloorState() == FitFloor::other && s_.floorHeardAt && now - *s_.floorHeardAt >= 120.0) {
        log("tarnwell: " + p_.deviceName
            + " has said nothing about its floor for 120 s while another device held it; asking who drives "
              "it now");
        floorUnknown();
        s_.floorHeardAt.reset();
        p_.session->floorHello();
    }
    const FitFloor floor = fitFloorState();
    if (f.refusal
        && FitRules::refusalLifted(f.refusal->reason, floor, now - f.refusal->at,
            f.floorMineSince ? std::optional<double>(now - *f.floorMineSince) : std::nullopt)) {
        const double age = now - f.refusal->at;
        f.refusal.reset();
        f.lastAsk.reset();
        log("tarnwell: this seat holds " + p_.deviceName + "'s floor now; its shape ask, refused "
            + oneDecimal(age) + " s ago for not holding it, no longer holds it back; taking a fresh look");
    }

    FitTickFacts facts;
    auto& in = facts.input;
    in.enabled = p_.session->fitEnabled();
    in.hostSupports = s_.hostHeardThisJoin && s_.hostCaps.contains("fitMac");
    in.canDrive = s_.controlOn;
    in.viewW = v.viewW;
    in.viewH = v.viewH;
    in.viewPxSettled = settled;
    in.streamW = v.shownW;
    in.streamH = v.shownH;
    in.streamStable = stable;
    in.asks = f.asks;
    in.lastAsk = f.lastAsk;
    if (f.lastAskAt)
        in.lastAskSecondsAgo = now - *f.lastAskAt;
    if (f.refusal)
        in.refusal = std::make_pair(f.refusal->reason, now - f.refusal->at);
    if (opening)
        in.opening = std::make_pair(opening->first.w, opening->first.h);
    in.arriving = f.openingAskedAt && now - *f.openingAskedAt < 4.0 && !v.liveResizeSeen
        && (!v.fullScreen || !f.lastAsk
            || (std::fabs(f.lastAsk->first - v.viewW) <= 2 && std::fabs(f.lastAsk->second - v.viewH) <= 2));
    in.screenChange = change;
    in.floor = floor;
    facts.key = key;
    facts.settled = settled;
    facts.change = change;
    fitAsk(facts);
}

void ControlChannel::fitPreferenceChanged(bool enabled)
{
    auto& f = s_.fit;
    if (enabled) {
        f.asks = 0;
        f.lastAsk.reset();
        f.lastAskAt.reset();
        f.refusal.reset();
        f.lastWhy.clear();
        return;
    }
    if (!f.isUp && f.asks < 1)
        return;
    f.isUp = false;
    f.lastAsk.reset();
    f.carry.reset();
    log("tarnwell: fitScreen off (View menu) for " + p_.deviceName);
    send({ { "t", "fitScreen" }, { "on", false } }, true);
}

std::optional<std::pair<FitSize, std::string>> ControlChannel::fitOpening() const
{
    const auto& f = s_.fit;
    const auto& v = fitView;
    if (f.asks != 0 || f.lastAsk)
        return std::nullopt;
    const auto farFrom = [&v](const FitSize& size) {
        return size.w > 0 && size.h > 0 && v.viewH > 0
            && (std::fabs(v.viewW - size.w) / size.w > 0.08 || std::fabs(v.viewH - size.h) / size.h > 0.08);
    };
    if (f.carry) {
        if (v.viewW <= 0 || farFrom(*f.carry))
            return std::nullopt;
        return std::make_pair(*f.carry, std::string("this session's size from its last seat"));
    }
    const auto& key = v.screen;
    if (!p_.deviceId || !key || !p_.fitMemory)
        return std::nullopt;
    const auto remembered = p_.fitMemory->size(*p_.deviceId, key->uuid, wallSeconds());
    if (!remembered || (v.fullScreen && v.viewW > 0 && farFrom(*remembered)))
        return std::nullopt;
    return std::make_pair(*remembered, "the size last held on " + key->name);
}

void ControlChannel::resetFitForNewSeat()
{
    const auto& old = s_.fit;
    FitState fresh;
    if (old.isUp && old.lastAsk && old.lastAskParams)
        fresh.carry = FitSize { old.lastAsk->first, old.lastAsk->second, old.lastAskParams->first,
            old.lastAskParams->second };
    fresh.isUp = old.isUp;
    fresh.floorMineSince = old.floorMineSince;
    fresh.displaysChangedAt = old.displaysChangedAt;
    s_.fit = fresh;
}

void ControlChannel::fitAsk(const FitTickFacts& facts)
{
    auto& f = s_.fit;
    const auto& v = fitView;
    const auto& key = facts.key;
    const double now = uptime();
    nlohmann::json params { { "dev", p_.session->ownDeviceId() } };
    if (key) {
        params["disp"] = key->uuid;
        params["dispName"] = key->name;
    }
    const int W = truncated(v.viewW), H = truncated(v.viewH);
    const std::string screenName = key ? key->name : std::string("this screen");

    // A saved-shape ask answered by a picture of this window's shape.
    if (f.savedAsk && key && f.savedAsk->first == key->uuid && f.lastAskScreen != key->uuid && facts.settled
        && v.revealed && v.shownHeldFor >= 2.0 && v.viewW > 0
        && !FitRules::sizeDiffers(v.shownW, v.shownH, v.viewW, v.viewH)) {
        f.lastAsk = FitRules::target(v.viewW, v.viewH);
        f.lastAskAt = f.savedAsk->second;
        f.lastAskParams = std::make_pair(v.viewScale, v.viewScreenHz);
        f.lastAskScreen = f.savedAsk->first;
        f.eventScreen = f.savedAsk->first;
        log("tarnwell: fitScreen " + sizeText(v.shownW, v.shownH) + " arrived from " + p_.deviceName
            + "'s own record for " + key->name + "; nothing was measured here");
    }
    if (!p_.fitDecide.decide)
        return;
    const auto decision = p_.fitDecide.decide(facts.input);
    const std::string picture = sizeText(v.shownW, v.shownH);
    switch (decision.kind) {
    case FitDecision::Kind::wait:
        if (f.lastWhy != decision.reason) {
            f.lastWhy = decision.reason;
            log("tarnwell: fitScreen not asked: " + decision.reason + " (window " + sizeText(W, H)
                + ", picture " + picture + ")");
        }
        return;
    case FitDecision::Kind::ask: {
        enum class Kind { opening, displayChange, plain };
        Kind kind = Kind::plain;
        double scale = v.viewScale;
        int hz = v.viewScreenHz;
        std::optional<FitSize> remembered;
        if (facts.change && key && p_.deviceId && p_.fitMemory && facts.change->remembered
            && *facts.change->remembered == std::make_pair(decision.w, decision.h))
            remembered = p_.fitMemory->size(*p_.deviceId, key->uuid, wallSeconds());
        if (f.asks == 0 && !f.lastAsk && v.opening && v.opening->first.w == decision.w
            && v.opening->first.h == decision.h) {
            kind = Kind::opening;
            scale = v.opening->first.scale;
            hz = v.opening->first.hz;
        } else if (remembered) {
            kind = Kind::displayChange;
            scale = remembered->scale;
            hz = remembered->hz;
        }
        ++f.asks;
        f.lastAsk = std::make_pair(decision.w, decision.h);
        f.lastAskAt = now;
        f.isUp = true;
        f.refusal.reset();
        f.askedConnection = v.connectedAt;
        f.lastAskParams = std::make_pair(scale, hz);
        f.carry.reset();
        f.lastAskScreen = key ? std::optional<std::string>(key->uuid) : std::nullopt;
        f.eventScreen = f.lastAskScreen;
        const std::string asked = sizeText(decision.w, decision.h);
        const std::string n = std::to_string(f.asks);
        const std::string secs = facts.change ? oneDecimal(facts.change->secondsAgo) : "0.0";
        if (kind == Kind::displayChange) {
            if (f.screenChange)
                f.screenChange->askedRemembered = true;
            log("tarnwell: fitScreen display-change ask " + asked + " (the size last held on " + screenName
                + ", " + secs + " s after the window landed there"
                + (facts.change->hidden ? ", window hidden" : "") + ") (picture " + picture + ", window "
                + sizeText(W, H) + ", ask " + n + " of 8) to " + p_.deviceName);
        } else if (kind == Kind::opening) {
            f.openingAskedAt = now;
            log("tarnwell: fitScreen opening ask " + asked + " (" + v.opening->second + ") (picture "
                + picture + ", window " + sizeText(W, H) + ") to " + p_.deviceName);
        } else {
            log("tarnwell: fitScreen ask " + asked + " for this window"
                + (facts.change ? ", " + secs + " s after it landed on " + screenName : std::string())
                + " (picture " + picture + ", ask " + n + " of 8) to " + p_.deviceName);
        }
        p_.session->sayHandsNow();
        nlohmann::json ask { { "t", "fitScreen" }, { "on", true }, { "pxW", decision.w },
            { "pxH", decision.h }, { "scale", scale }, { "hz", hz } };
        ask.update(params);
        send(std::move(ask), true);
        return;
    }
    case FitDecision::Kind::askSaved: {
        if (!key)
            return;
        f.savedAsk = std::make_pair(key->uuid, now);
        ++f.asks;
        log("tarnwell: fitScreen saved-shape ask for " + key->name
            + " (nothing remembered here for it; window " + sizeText(W, H) + ", picture " + picture + ", ask "
            + std::to_string(f.asks) + " of 8) to " + p_.deviceName);
        p_.session->sayHandsNow();
        nlohmann::json ask { { "t", "fitScreen" }, { "on", true } };
        ask.update(params);
        send(std::move(ask), true);
        return;
    }
    }
}

} // namespace kovra::viewer::control
