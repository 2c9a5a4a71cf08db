#include "app/ui/session/session_ribbon.h"

#include "app/viewer/input/host_look.h"
#include "app/viewer/support/json_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra::ui {

QPointF barSpotPoint(BarSpot spot)
{
    switch (spot) {
    case BarSpot::topLeading:
        return { 0, 0 };
    case BarSpot::topCenter:
        return { 0.5, 0 };
    case BarSpot::topTrailing:
        return { 1, 0 };
    case BarSpot::leadingTop:
        return { 0, 0.22 };
    case BarSpot::leadingCenter:
        return { 0, 0.5 };
    case BarSpot::leadingBottom:
        return { 0, 0.78 };
    case BarSpot::trailingTop:
        return { 1, 0.22 };
    case BarSpot::trailingCenter:
        return { 1, 0.5 };
    case BarSpot::trailingBottom:
        return { 1, 0.78 };
    case BarSpot::bottomLeading:
        return { 0, 1 };
    case BarSpot::bottomCenter:
        return { 0.5, 1 };
    case BarSpot::bottomTrailing:
        return { 1, 1 };
    }
    return { 0.5, 0 };
}

namespace {

bool onSideEdge(BarSpot spot)
{
    const QPointF p = barSpotPoint(spot);
    return (p.x() == 0 || p.x() == 1) && p.y() != 0 && p.y() != 1;
}

} // namespace

bool barIsColumn(const BarShape& bar)
{
    return bar.detached ? bar.detachedVertical : onSideEdge(bar.spot);
}

viewer::RevealPlacement revealPlacement(const BarShape& bar)
{
    using P = viewer::RevealPlacement;
    if (bar.detached)
        return P(P::Side::below, bar.detachedVertical ? P::Align::trailing : P::Align::center,
            bar.detachedVertical);
    const QPointF p = barSpotPoint(bar.spot);
    return P::fromUnit(p.x(), p.y());
}

BarForm nextBarForm(const BarShape& bar)
{
    if (barIsColumn(bar))
        return bar.form == BarForm::micro ? BarForm::small : BarForm::micro;
    switch (bar.form) {
    case BarForm::large:
    case BarForm::medium:
        return BarForm::small;
    case BarForm::small:
        return BarForm::micro;
    case BarForm::micro:
        return BarForm::large;
    }
    return BarForm::large;
}

std::optional<QColor> hostSwatchColour(
    const std::optional<std::string>& deviceId, const platform::Defaults& defaults)
{
    const auto index = viewer::HostPalette::index(deviceId, defaults);
    if (!index || *index < 0 || *index >= int(viewer::HostPalette::swatches.size()))
        return std::nullopt;
    const auto& swatch = viewer::HostPalette::swatches[size_t(*index)];
    return QColor::fromRgbF(float(swatch.red), float(swatch.green), float(swatch.blue));
}

viewer::RibbonContext ribbonContext(bool compact, bool hostIsWindows, const RibbonContextFacts& facts)
{
    viewer::RibbonContext c;
    c.compact = compact;
    c.micro = facts.bar.form == BarForm::micro;
    c.minimal = facts.bar.form == BarForm::medium;
    c.vertical = barIsColumn(facts.bar);
    c.displayCount = std::max(1, facts.displayCount);
    c.floorGoverned = facts.floorKnown;
    c.holdsFloor = facts.holdsFloor;
    c.hasTransport = facts.hasTransport;
    c.hasNotice = facts.hasNotice;
    c.hostIsWindows = hostIsWindows;
    c.appSwitcherOpen = facts.appSwitcherOpen;
    c.hasTarnwell = facts.hasTarnwell;
    c.revealPlacement = revealPlacement(facts.bar);
    c.occupants = facts.occupants;
    c.negotiatedCodec = facts.negotiatedCodec;
    return c;
}

namespace ribbon_text {

std::vector<std::string> keepOnlyThis(const std::vector<std::string>& occupantIdentities)
{
    std::vector<std::string> out { R"({"t":"floor","a":"take"})" };
    for (const auto& identity : occupantIdentities) {
        nlohmann::ordered_json drop;
        drop["t"] = "dropViewer";
        drop["vid"] = identity;
        try {
            out.push_back(drop.dump());
        } catch (const nlohmann::json::exception&) {
            // An identity that is no valid text cannot be named to the host: that one is skipped.
        }
    }
    return out;
}

std::string display(int id)
{
    return R"({"t":"display","id":)" + std::to_string(id) + "}";
}

std::string focusApp(bool hostIsWindows, const std::string& bundle)
{
    if (hostIsWindows)
        return R"({"t":"focusApp","bundle":")" + json_fields::jsonEscaped(bundle) + R"("})";
    return R"({"t":"captureApp","bundle":")" + json_fields::jsonEscaped(bundle) + R"(","takeover":0})";
}

std::string wholeScreen()
{
    return R"({"t":"captureDisplay"})";
}

std::string openApp(const std::string& name)
{
    return R"({"t":"openApp","app":")" + json_fields::jsonEscaped(name) + R"("})";
}

std::optional<std::string> appIcons(const std::vector<std::string>& names)
{
    if (names.empty())
        return std::nullopt;
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "\"" : ",\"") + json_fields::jsonEscaped(name) + "\"";
    return R"({"t":"appIcon","names":[)" + list + "]}";
}

std::string curtain(bool on)
{
    return std::string(R"({"t":"curtain","on":)") + (on ? "true" : "false") + "}";
}

std::string controlScript(bool on)
{
    const std::string b = on ? "true" : "false";
    return "if(window.__kovraSetControl){window.__kovraSetControl(" + b
        + ");}else{var c=document.getElementById('ctrl'); if(c){c.checked=" + b + ";}}";
}

} // namespace ribbon_text

} // namespace kovra::ui
