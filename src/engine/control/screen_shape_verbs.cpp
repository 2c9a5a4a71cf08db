#include "engine/control/screen_shape_verbs.h"

#include "engine/control/viewer_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {
namespace {

ScreenShapeVerdict shapeRefusal(std::string reason, std::string message, std::string line)
{
    ScreenShapeVerdict v;
    v.kind = ScreenShapeVerdict::Kind::refuse;
    v.reason = std::move(reason);
    v.message = std::move(message);
    v.lines.push_back(std::move(line));
    return v;
}

ScreenShapeVerdict shapeIgnore(std::string line)
{
    ScreenShapeVerdict v;
    v.lines.push_back(std::move(line));
    return v;
}

std::string scaleText(double scale)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", scale);
    std::string text = buffer;
    // more digits when they matter (1.25 stays 1.25)
    std::snprintf(buffer, sizeof buffer, "%g", scale);
    return std::string(buffer).find('.') != std::string::npos ? std::string(buffer) : text;
}

} // namespace

ScreenShapeVerdict ScreenShapeVerbs::extendOn(const ExtendScreenFacts& f)
{
    if (!f.pxW || !f.pxH)
        return shapeIgnore("extendScreen: ignored — no pxW/pxH in the message (a viewer must state its "
                           "geometry in physical pixels)");
    if (f.viewersAcrossLegs >= 2 && !f.extendActive)
        return shapeRefusal("multipleViewers",
            "Another device is watching this computer, so it can't add a screen for this one.",
            "extendScreen: DECLINED — " + std::to_string(f.viewersAcrossLegs)
                + " viewers connected; one display has one size and the stream has one capture");
    if (!f.extendActive && f.providerExists && f.providerPermanent)
        return shapeRefusal("permanentScreen",
            "This computer keeps one Kovra screen for every device, so it stayed as it is.",
            "extendScreen: DECLINED — this computer's one screen is its permanent Kovra screen; a second display "
            "beside it "
            "is not built yet");
    if (!f.extendActive && f.hardwareMirror)
        return shapeRefusal("mirroring",
            "This computer is mirroring its screens. Turn off mirroring in the desktop's display settings to use "
            "this device as an extra screen.",
            "extendScreen: DECLINED — this computer is mirroring a display, and adding a screen drops the "
            "mirrored monitor to its fallback mode");
    const double scale = f.scale.value_or(1.0);
    auto plan = ViewerDisplay::extendPlan(*f.pxW, *f.pxH, scale, f.hz);
    const std::string size = std::to_string(*f.pxW) + "x" + std::to_string(*f.pxH);
    if (!plan)
        return shapeRefusal("badSize", "That screen size can't be used as an extra screen.",
            "extendScreen: DECLINED — " + size + " is not a usable screen size");
    if (f.extendActive && f.alreadySatisfies && f.alreadySatisfies(*plan))
        return shapeIgnore("extendScreen: already showing " + plan->sizeText() + " — nothing to rebuild");
    ScreenShapeVerdict v;
    v.kind = ScreenShapeVerdict::Kind::queueOn;
    v.plan = plan;
    v.lines.push_back("extendScreen: " + f.asker + " asked for an extra screen " + size + " at "
        + scaleText(scale) + "x (" + f.model.value_or("?") + " " + f.idiom.value_or("?") + ")");
    return v;
}

int ScreenShapeVerbs::viewerLongEdge(int pxW, int pxH, std::optional<double> zoom)
{
    double z = zoom.value_or(1.0);
    if (!std::isfinite(z) || z < 1.0)
        z = 1.0;
    const double edge = std::ceil(static_cast<double>(std::max(pxW, pxH)) * z);
    return static_cast<int>(std::clamp(edge, 0.0, 65536.0));
}

ScreenShapeVerdict ScreenShapeVerbs::clientScreen(const ClientScreenFacts& f)
{
    if (f.extendActive)
        return shapeIgnore(
            "clientScreen: ignored — an extra screen (extendScreen) is on; it owns the virtual display "
            "until the viewer turns it off");
    if (f.fitActive)
        return shapeIgnore("clientScreen: ignored — the fit screen (More Space) owns the virtual display");
    if (!f.on) {
        ScreenShapeVerdict v;
        v.kind = ScreenShapeVerdict::Kind::queueOff;
        return v;
    }
    if (!f.pxW || !f.pxH)
        return shapeIgnore("clientScreen: ignored — no pxW/pxH in the message (a viewer must state its "
                           "geometry in physical pixels)");
    if (f.physicallyActiveWithin120)
        return shapeRefusal("viewerActive",
            "Somebody is using that computer right now, so it kept its own screen.",
            "clientScreen: DECLINED — physical user active at this computer within 120s (ask again once it is "
            "unattended)");
    if (!f.providerExists || f.providerHasRealScreen)
        return shapeRefusal("hasRealScreen",
            "That computer has its own screen, so Kovra is showing you that instead of a blank one.",
            "clientScreen: DECLINED — this computer has a real screen, and a virtual one would be an EMPTY "
            "desktop (windows move when a display goes away, never when one arrives). Streaming the real "
            "screen instead.");
    if (f.viewersAcrossLegs >= 2)
        return shapeRefusal("multipleViewers",
            "Another device is watching this computer, so it kept its own screen.",
            "clientScreen: DECLINED — " + std::to_string(f.viewersAcrossLegs)
                + " viewers connected and one display has one size (single-viewer feature for now)");
    auto plan = ViewerDisplay::plan(*f.pxW, *f.pxH, f.scale.value_or(1.0), f.hz, f.zoom, std::nullopt);
    if (!plan)
        return shapeIgnore("clientScreen: ignored — " + std::to_string(*f.pxW) + "x" + std::to_string(*f.pxH)
            + " is not a usable screen size");
    if (FitAskPolicy::isMacViewer(f.asker) && f.hostSized)
        plan = f.hostSized(*plan);
    if (f.alreadySatisfies && f.alreadySatisfies(*plan))
        return shapeIgnore("clientScreen: already showing " + plan->sizeText() + " — nothing to rebuild");
    ScreenShapeVerdict v;
    v.kind = ScreenShapeVerdict::Kind::queueOn;
    v.plan = plan;
    return v;
}

// --- the verbs on a leg ---

std::shared_ptr<ScreenShapeVerb> ScreenShapeVerb::create(Hooks hooks)
{
    return std::shared_ptr<ScreenShapeVerb>(new ScreenShapeVerb(std::move(hooks)));
}

ScreenShapeVerb::ScreenShapeVerb(Hooks hooks)
    : hooks_(std::move(hooks))
{
}

FitState::Policy& ScreenShapeVerb::shared() const
{
    return (hooks_.state ? *hooks_.state : FitState::shared()).policy;
}

bool ScreenShapeVerb::extendWanted(const void* leg) const
{
    std::lock_guard guard(shared().fitPolicyLock);
    const auto it = shared().extendWanted.find(leg);
    return it != shared().extendWanted.end() && it->second;
}

void ScreenShapeVerb::retire()
{
    std::lock_guard guard(shared().fitPolicyLock);
    shared().extendWanted.erase(hooks_.legKey);
    shared().extendOwner.erase(hooks_.legKey);
}

void ScreenShapeVerb::setExtendWanted(const void* leg, bool wanted)
{
    std::lock_guard guard(shared().fitPolicyLock);
    if (wanted)
        shared().extendWanted[leg] = true;
    else
        shared().extendWanted.erase(leg);
}

bool ScreenShapeVerb::holdsKind(const void* leg, ScreenKind kind) const
{
    if (!leg || !hooks_.held)
        return false;
    const auto held = hooks_.held(leg);
    return held && held->kind == kind;
}

void ScreenShapeVerb::act(
    const ScreenShapeVerdict& verdict, const std::string& verb, const std::string& asker)
{
    for (const auto& line : verdict.lines)
        hooks_.link.plog(line);
    if (verdict.kind == ScreenShapeVerdict::Kind::refuse)
        hooks_.link.refuse(asker, verb, verdict.reason, verdict.message);
}

QCoro::Task<void> ScreenShapeVerb::releaseBody(
    std::shared_ptr<ScreenShapeVerb> self, const void* leg, std::string reason)
{
    if (self->hooks_.release)
        co_await self->hooks_.release(leg, std::move(reason));
}

QCoro::Task<void> ScreenShapeVerb::adoptBody(
    std::shared_ptr<ScreenShapeVerb> self, ViewerDisplay::Plan plan, std::string asker, ScreenKind kind)
{
    if (!self->hooks_.adopt)
        co_return;
    const bool built = co_await self->hooks_.adopt(plan, asker, kind);
    // An off that came while the extra screen was being made: it goes back as soon as it is up.
    if (built && kind == ScreenKind::extra && !self->extendWanted(self->hooks_.legKey)
        && self->hooks_.release)
        co_await self->hooks_.release(
            self->hooks_.legKey, "the viewer turned its extra screen off while it was made");
}

void ScreenShapeVerb::extendScreen(
    const Message& m, const std::optional<std::string>& sender, const std::optional<std::string>& who)
{
    const auto named = FitScreenVerb::namedAsker("extendScreen", sender, who, hooks_.link);
    if (!named)
        return;
    const std::string& asker = *named;
    const void* here = hooks_.legKey;
    auto self = shared_from_this();

    if (m.on == false) {
        const void* holding = hooks_.legHoldingScreenOf ? hooks_.legHoldingScreenOf(asker) : nullptr;
        const void* target = holding && holdsKind(holding, ScreenKind::extra) ? holding : here;
        setExtendWanted(here, false);
        setExtendWanted(target, false);
        if (holdsKind(target, ScreenKind::extra)) {
            hooks_.displayOp([self, target] {
                return releaseBody(self, target, "the viewer turned its extra screen off");
            });
            return;
        }
        hooks_.link.plog("extendScreen: off asked with no extra screen up (one still being made is released "
                         "when it lands)");
        return;
    }

    ExtendScreenFacts f;
    f.asker = asker;
    f.pxW = m.pxW;
    f.pxH = m.pxH;
    f.scale = m.scale;
    f.hz = m.hz;
    f.model = m.model ? std::optional(ViewerText::clean(*m.model, 64)) : std::nullopt;
    f.idiom = m.idiom ? std::optional(ViewerText::clean(*m.idiom, 64)) : std::nullopt;
    f.viewersAcrossLegs = hooks_.viewersAcrossLegs ? hooks_.viewersAcrossLegs() : 1;
    f.extendActive = holdsKind(here, ScreenKind::extra);
    const auto provider = hooks_.provider ? hooks_.provider() : std::nullopt;
    f.providerExists = provider.has_value();
    f.providerPermanent = provider && provider->permanent;
    f.hardwareMirror = provider && provider->hardwareMirror;
    f.alreadySatisfies = hooks_.alreadySatisfies;
    const auto verdict = ScreenShapeVerbs::extendOn(f);
    if (verdict.kind != ScreenShapeVerdict::Kind::queueOn || !verdict.plan) {
        act(verdict, "extendScreen", asker);
        return;
    }
    setExtendWanted(here, true);
    {
        std::lock_guard guard(shared().fitPolicyLock);
        shared().extendOwner[here] = asker;
    }
    act(verdict, "extendScreen", asker);
    hooks_.displayOp(
        [self, plan = *verdict.plan, asker] { return adoptBody(self, plan, asker, ScreenKind::extra); });
}

void ScreenShapeVerb::clientScreen(
    const Message& m, const std::optional<std::string>& sender, const std::optional<std::string>& who)
{
    const auto named = FitScreenVerb::namedAsker("clientScreen", sender, who, hooks_.link);
    if (!named)
        return;
    const std::string& asker = *named;
    const void* here = hooks_.legKey;
    auto self = shared_from_this();

    ClientScreenFacts f;
    f.asker = asker;
    f.on = m.on.value_or(true);
    f.pxW = m.pxW;
    f.pxH = m.pxH;
    f.scale = m.scale;
    f.zoom = m.zoom;
    f.hz = m.hz;
    f.extendActive = holdsKind(here, ScreenKind::extra);
    f.fitActive = holdsKind(here, ScreenKind::fit);
    // The streamer hears the viewer's size before the checks that may decline, so a declined
    // ask still counts.
    if (!f.extendActive && !f.fitActive && f.on && f.pxW && f.pxH && hooks_.noteViewerSize)
        hooks_.noteViewerSize(asker, ScreenShapeVerbs::viewerLongEdge(*f.pxW, *f.pxH, f.zoom));
    f.physicallyActiveWithin120 = hooks_.physicalUserActive && hooks_.physicalUserActive(120);
    const auto provider = hooks_.provider ? hooks_.provider() : std::nullopt;
    f.providerExists = provider.has_value();
    f.providerHasRealScreen = !provider || provider->hasRealScreen;
    f.viewersAcrossLegs = hooks_.viewersAcrossLegs ? hooks_.viewersAcrossLegs() : 1;
    f.hostSized = hooks_.hostSized;
    f.alreadySatisfies = hooks_.alreadySatisfies;
    const auto verdict = ScreenShapeVerbs::clientScreen(f);
    act(verdict, "clientScreen", asker);
    if (verdict.kind == ScreenShapeVerdict::Kind::queueOff) {
        hooks_.displayOp([self, here] {
            return releaseBody(self, here, "the viewer asked for its own screen to be dropped");
        });
    } else if (verdict.kind == ScreenShapeVerdict::Kind::queueOn && verdict.plan) {
        hooks_.displayOp(
            [self, plan = *verdict.plan, asker] { return adoptBody(self, plan, asker, ScreenKind::own); });
    }
}

} // namespace kovra
