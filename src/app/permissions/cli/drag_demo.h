// The drag demo: the drag helper run for real on a computer nobody is using, one JSON line a
// second saying where the panel sits against the System Settings window, whether a prompt is up,
// which app is in front and whether the grant landed; a verdict on the placement at the end.
#pragma once

#include "app/permissions/drag/drag_helper_types.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct VQDragDemo {
    /// What the demo reads and where it ends; tests replace parts of it.
    struct World {
        std::function<std::optional<double>()> idleSeconds;
        std::function<std::optional<std::string>(const std::string& name)> environment;
        std::function<void(const std::string& line)> print; ///< standard output
        /// Ends the run with a status (the process, in the real program).
        std::function<void(int status)> finish;
        std::function<std::string()> frontBundleID; ///< "?" when none
        std::function<std::string()> osText;
        std::function<std::string()> bundlePath;
        std::function<std::string()> appName;
        std::function<bool(VQDragPane)> probe;
    };
    static World liveWorld();

    /// Runs the demo. 9 (refused) or 2 (unknown pane) at once; otherwise LaunchExit::keepRunning
    /// and the run ends later through `finish` (0 or 3).
    static int start(const std::string& paneName, const std::vector<std::string>& arguments, World world);

    /// The run length: the number after "--seconds" (optional sign, digits, 64-bit), else 30.
    static long long runLength(const std::vector<std::string>& arguments);
    /// One compact JSON object from key/value pairs whose values are already JSON.
    static std::string object(const std::vector<std::pair<std::string, std::string>>& fields);
    /// A JSON string of any bytes (invalid UTF-8 replaced, control characters escaped).
    static std::string text(const std::string& value);
    /// "[x,y,w,h]" with the fractions cut off.
    static std::string rect(double x, double y, double w, double h);
    /// "under", "inside-bottom" or "off" for a visible panel P against a window S (screen
    /// coordinates, y up); `docked` is set.
    static std::string placement(double pMinY, double pMaxY, double sMinY, double sMaxY, bool& docked);
};

} // namespace kovra
