#include "engine/control/screen_shape_verbs.h"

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
            "Another device is watching this Mac, so it can't add a screen for this one.",
            "extendScreen: DECLINED — " + std::to_string(f.viewersAcrossLegs)
                + " viewers connected; one display has one size and the stream has one capture");
    if (!f.extendActive && f.providerExists && f.providerPermanent)
        return shapeRefusal("permanentScreen",
            "This Mac keeps one Kovra screen for every device, so it stayed as it is.",
            "extendScreen: DECLINED — this Mac's one screen is its permanent Kovra screen; a second display "
            "beside it "
            "is not built yet");
    if (!f.extendActive && f.hardwareMirror)
        return shapeRefusal("mirroring",
            "This Mac is mirroring its screens. Turn off mirroring in System Settings, Displays, to use this "
            "device as "
            "an extra screen.",
            "extendScreen: DECLINED — this Mac is mirroring a display, and adding a screen drops the "
            "mirrored monitor "
            "to its fallback mode (seen on a desktop Mac with a mirrored monitor)");
    const double scale = f.scale.value_or(1.0);
    auto plan = ViewerDisplayPlan::plan(*f.pxW, *f.pxH, scale, f.hz, std::nullopt, std::pair { 320, 320 });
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
            "Somebody is using that Mac right now, so it kept its own screen.",
            "clientScreen: DECLINED — physical user active at this Mac within 120s (ask again once it is "
            "unattended)");
    if (!f.providerExists || f.providerHasRealScreen)
        return shapeRefusal("hasRealScreen",
            "That Mac has its own screen, so Kovra is showing you that instead of a blank one.",
            "clientScreen: DECLINED — this Mac has a real screen, and a virtual one would be an EMPTY "
            "desktop (macOS "
            "moves windows when a display goes away, never when one arrives). Streaming the real screen "
            "instead.");
    if (f.viewersAcrossLegs >= 2)
        return shapeRefusal("multipleViewers",
            "Another device is watching this Mac, so it kept its own screen.",
            "clientScreen: DECLINED — " + std::to_string(f.viewersAcrossLegs)
                + " viewers connected and one display has one size (single-viewer feature for now)");
    auto plan = ViewerDisplayPlan::plan(*f.pxW, *f.pxH, f.scale.value_or(1.0), f.hz, f.zoom, std::nullopt);
    if (!plan)
        return shapeIgnore("clientScreen: ignored — " + std::to_string(*f.pxW) + "x" + std::to_string(*f.pxH)
            + " is not a usable screen size");
    if (FitAskPolicy::macFamily(f.asker) && f.hostSized)
        plan = f.hostSized(*plan);
    if (f.alreadySatisfies && f.alreadySatisfies(*plan))
        return shapeIgnore("clientScreen: already showing " + plan->sizeText() + " — nothing to rebuild");
    ScreenShapeVerdict v;
    v.kind = ScreenShapeVerdict::Kind::queueOn;
    v.plan = plan;
    return v;
}

} // namespace kovra
