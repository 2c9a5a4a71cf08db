#include "engine/agent/click_translate.h"

#include <algorithm>

namespace kovra::ClickTranslate {

const std::set<std::string>& pressableRoles()
{
    static const std::set<std::string> roles { "AXButton", "AXCheckBox", "AXRadioButton", "AXPopUpButton",
        "AXMenuButton", "AXMenuItem", "AXMenuBarItem", "AXLink", "AXDisclosureTriangle" };
    return roles;
}

const std::set<std::string>& passiveRoles()
{
    static const std::set<std::string> roles { "AXStaticText", "AXImage", "AXGroup" };
    return roles;
}

std::optional<int> pick(const std::vector<Link>& chain, double x, double y)
{
    const int n = std::min<int>(int(chain.size()), maxClimb + 1);
    for (int i = 0; i < n; ++i) {
        const auto& link = chain[size_t(i)];
        const auto& f = link.frame;
        if (f.width <= 0 || f.height <= 0 || x < f.x || y < f.y || x > f.x + f.width || y > f.y + f.height)
            return std::nullopt;
        if (pressableRoles().count(link.role)) {
            const bool canPress
                = std::find(link.actions.begin(), link.actions.end(), "AXPress") != link.actions.end();
            if (link.enabled.value_or(false) && canPress)
                return i;
            return std::nullopt;
        }
        if (!passiveRoles().count(link.role))
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Via> via(const std::optional<std::string>& text)
{
    if (!text || *text == "auto")
        return Via::autoChoice;
    if (*text == "ax")
        return Via::ax;
    if (*text == "raw")
        return Via::raw;
    return std::nullopt;
}

} // namespace kovra::ClickTranslate
