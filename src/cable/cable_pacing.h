// How evenly the cable picture reached the screen: the presenter's shown frames and draw requests
// turned into a reading (gaps in refreshes, waits, drawing and hand-over times) and one log line.
// Pure functions over value records; times in seconds, durations in the reading in milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::cable::CablePacing {

struct Shown {
    double arrived = 0, asked = 0, got = 0, handed = 0, drawn = 0, presented = 0;
    int drawableID = 0;
};
struct Asks {
    int64_t asked = 0, timedOut = 0, nothingNew = 0, notDrawn = 0;
    double longestWaitMs = 0;
    bool operator==(const Asks&) const = default;
};
struct Spacing {
    int same = 0, one = 0, two = 0, three = 0, longer = 0;
    int gaps() const { return same + one + two + three + longer; }
    bool operator==(const Spacing&) const = default;
};
struct Slots {
    int next = 0, second = 0, third = 0, later = 0;
    int frames() const { return next + second + third + later; }
    bool operator==(const Slots&) const = default;
};
struct Surface {
    int drawablesSet = 2;
    bool synced = true;
    int pictureW = 0, pictureH = 0;
    bool windowRead = false;
    int viewW = 0, viewH = 0;
    double scale = 0;
    bool fullScreen = false;
    double fastestHz = 0;
    bool linked = false, swept = false;
    /// The picture's size as drawn, when the presenter lays it otherwise than fitted (fill,
    /// actual size); 0 when not given.
    int shownW = 0, shownH = 0;
    /// The picture as drawn in the view: the size given, else fitted keeping its aspect; (0, 0)
    /// when a size is missing.
    std::pair<int, int> fitted() const;
    bool oneToOne() const { return fitted() == std::make_pair(pictureW, pictureH); }
};
struct Reading {
    int shown = 0;
    std::optional<Spacing> spacing;
    std::optional<double> gapP50Ms, gapP95Ms, waitP50Ms, waitP95Ms;
    int waitTimed = 0, arrivedDuringWait = 0;
    std::optional<double> drawP50Ms, drawP95Ms, toScreenP50Ms, toScreenP95Ms;
    int drawTimed = 0;
    std::optional<Slots> afterDraw;
    std::optional<double> handoverP50Ms, handoverP95Ms;
    int handoverTimed = 0;
    int drawableIDsSeen = 0;
};

std::optional<Spacing> spacing(std::vector<double> presented, double fastestHz);
std::optional<int> slot(double drawn, double presented, double fastestHz);
std::optional<Slots> slotCounts(
    const std::vector<std::pair<double, double>>& drawnPresented, double fastestHz);
Reading reading(const std::vector<Shown>& shown, double fastestHz);
std::string line(const Reading& r, const Asks& asks, const Surface& surface);

} // namespace kovra::cable::CablePacing
