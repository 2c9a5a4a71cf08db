// A viewer on another Mac keeps this host's own desktop size: its fit or own screen gets the
// viewer window's shape at the point size of the host's own desktop, and the viewer scales the
// picture to its window. The host's own size comes from the live main display while that is a
// real one (and is remembered then), else from what was remembered, else 1920x1080 points.
#pragma once

#include "engine/control/fit_screen_verb.h"

#include <optional>
#include <string>
#include <utility>

namespace kovra::platform {
class Defaults;
}

namespace kovra {

struct HostSizing {
    using Points = std::pair<int, int>; // width, height
    static constexpr const char* hostPointsKey = "kovra.hostOwnPoints";
    static constexpr const char* builtinPointsKey = "kovra.hostBuiltinPoints";
    static constexpr Points fallbackHostPoints { 1920, 1080 };

    /// The smallest same-shape point size backed at 2x (at least 660x540); none when no raise is
    /// needed or the raise passes 3840 points.
    static std::optional<Points> hiDPIRaise(int pointW, int pointH);
    /// The plan reshaped for a Mac viewer: the plan's aspect at the host's point area, keeping at
    /// least 75 % of the window's pixels, never under the host's own points when `floorAtHost`,
    /// capped at 3840 points, at 2x. Unchanged for an empty plan, a host under 640x400 points, or a
    /// 2x plan already near the host's area (and covering it when `floorAtHost`).
    static ViewerDisplayPlan hostSized(const ViewerDisplayPlan& plan, Points hostPoints, bool floorAtHost);

    /// A remembered "<w>x<h>" of at least 640x400; none otherwise.
    static std::optional<Points> parsePoints(const std::optional<std::string>& text);
    struct Own {
        Points points;
        bool remember = false; // store `points` as the host's own size
        bool operator==(const Own&) const = default;
    };
    /// The live size when it is real and large enough (remembered), else a laptop's panel, else the
    /// remembered own size, else the fallback.
    static Own ownPoints(std::optional<Points> live, bool liveIsKovra, bool liveIsStandIn, bool laptop,
        const std::optional<std::string>& builtin, const std::optional<std::string>& remembered);
    /// ownPoints over these defaults, storing the answer when it says so. `live`: the main
    /// display's size in points, none while a viewer's screen is adopted or it cannot be read.
    static Points hostOwnPoints(const platform::Defaults& defaults, std::optional<Points> live, bool laptop);
    /// This machine has a system battery (read once).
    static bool hostIsLaptop();
};

} // namespace kovra
