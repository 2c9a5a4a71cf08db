// How a point click becomes a press: the chain from the element under the point up through at
// most three ancestors, and the pure choice of the link a press should go to (a pressable,
// enabled control with "AXPress", reached only through text, image and group elements).
#pragma once

#include "platform/screen_capture.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::ClickTranslate {

enum class Via { autoChoice, ax, raw };

struct Link {
    std::string role;
    std::vector<std::string> actions;
    platform::CaptureRect frame;
    std::optional<bool> enabled;
    bool operator==(const Link&) const = default;
};

inline constexpr int maxClimb = 3;
const std::set<std::string>& pressableRoles();
const std::set<std::string>& passiveRoles();

/// The index of the link a press should go to; none when no press can stand in for the click.
std::optional<int> pick(const std::vector<Link>& chain, double x, double y);
/// None (absent) gives auto; "auto", "ax", "raw" give their case; anything else none.
std::optional<Via> via(const std::optional<std::string>& text);

} // namespace kovra::ClickTranslate
