// This Mac's side of the fit: which screen the session window is on as a stable key (the RandR
// output id, named by a v5 UUID of the display's EDID, or of its output name when it has none),
// and the screen events the window reports.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kovra::TarnwellScreen {

enum class Event { displaysChanged = 0, movedScreen = 1, enteredFullScreen = 2, exitedFullScreen = 3 };
/// The reason text of an event's log line.
const char* reasonText(Event event);

/// What the display server says of one output.
struct ScreenFacts {
    std::string name; ///< the output's name ("DP-1")
    std::string edid; ///< raw EDID bytes; empty when the output has none
};

struct Key {
    std::string uuid;
    std::string name;
    bool operator==(const Key&) const = default;
};

/// The display's UUID in upper-case hyphenated form: v5 of the EDID, else of the output name;
/// none when both are empty.
std::optional<std::string> displayUuid(const ScreenFacts& facts);
/// The key of display `displayId`: none for 0 or without facts or UUID; full screen appends
/// ":fullscreen" to the uuid and ", full screen" to the name.
std::optional<Key> keyOf(std::uint32_t displayId, const std::optional<ScreenFacts>& facts, bool fullScreen);

/// A screen change the fit tick has to answer (times in uptime).
struct Change {
    double at = 0;
    std::string screen;
    bool leftFullScreen = false;
    bool sameScreen = false;
    bool askedRemembered = false;
    bool operator==(const Change&) const = default;
};

} // namespace kovra::TarnwellScreen

namespace kovra {
using TarnwellScreen::ScreenFacts;
}
