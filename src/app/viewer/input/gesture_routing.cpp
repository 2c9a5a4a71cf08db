#include "app/viewer/input/gesture_routing.h"

#include "app/viewer/input/locale_free_number.h"

#include <algorithm>
#include <cmath>

namespace kovra::viewer {

std::string_view label(RemoteGesture gesture)
{
    switch (gesture) {
    case RemoteGesture::spaceLeft:
        return "Workspace left";
    case RemoteGesture::spaceRight:
        return "Workspace right";
    case RemoteGesture::missionControl:
        return "Overview";
    case RemoteGesture::appExpose:
        return "The app's windows";
    case RemoteGesture::zoomIn:
        return "Zoom in";
    case RemoteGesture::zoomOut:
        return "Zoom out";
    }
    return {};
}

KeyVerb keyVerb(RemoteGesture gesture)
{
    switch (gesture) {
    case RemoteGesture::spaceLeft:
        return { 123, 0x40000 };
    case RemoteGesture::spaceRight:
        return { 124, 0x40000 };
    case RemoteGesture::missionControl:
        return { 126, 0x40000 };
    case RemoteGesture::appExpose:
        return { 125, 0x40000 };
    case RemoteGesture::zoomIn:
        return { 24, 0x100000 };
    case RemoteGesture::zoomOut:
        return { 27, 0x100000 };
    }
    return { 0, 0 };
}

namespace GestureRouting {

namespace {
bool isNavigationGesture(RemoteGesture gesture)
{
    return gesture != RemoteGesture::zoomIn && gesture != RemoteGesture::zoomOut;
}
} // namespace

GestureDestination destination(RemoteGesture gesture, CaptureLevel level)
{
    return level == CaptureLevel::locked || !isNavigationGesture(gesture) ? GestureDestination::target
                                                                          : GestureDestination::source;
}

std::optional<int> systemNavFingers(std::optional<int> threeHoriz, std::optional<int> threeVert,
    std::optional<int> fourHoriz, std::optional<int> fourVert)
{
    if (threeHoriz == 2 || threeVert == 2)
        return 3;
    if (!fourHoriz || fourHoriz == 2 || !fourVert || fourVert == 2)
        return 4;
    return std::nullopt;
}

std::optional<int> combineNavFingers(const std::vector<std::optional<int>>& perTrackpad)
{
    if (perTrackpad.empty())
        return 4;
    std::optional<int> best;
    for (const auto& entry : perTrackpad) {
        if (entry && (!best || *entry > *best))
            best = entry;
    }
    return best;
}

bool touchGoesToThisMac(int fingers, std::optional<int> navFingers, CaptureLevel level)
{
    return level != CaptureLevel::locked && navFingers && fingers >= *navFingers;
}

bool touchStaysOnThisMac(int directTouches, int)
{
    return directTouches > 0;
}

} // namespace GestureRouting

namespace GestureDecision {

std::optional<RemoteGesture> swipe(int fingers, double dx, double dy)
{
    if (fingers < 4)
        return std::nullopt;
    const double ax = std::fabs(dx);
    const double ay = std::fabs(dy);
    if (!(std::max(ax, ay) >= swipeThreshold))
        return std::nullopt;
    if (ax >= ay)
        return dx < 0 ? RemoteGesture::spaceRight : RemoteGesture::spaceLeft;
    return dy > 0 ? RemoteGesture::missionControl : RemoteGesture::appExpose;
}

std::optional<RemoteGesture> dockSwipe(std::int64_t motion, double progress)
{
    if (!(std::fabs(progress) >= dockThreshold))
        return std::nullopt;
    if (motion == 1)
        return progress < 0 ? RemoteGesture::spaceRight : RemoteGesture::spaceLeft;
    if (motion == 2)
        return progress > 0 ? RemoteGesture::missionControl : RemoteGesture::appExpose;
    return std::nullopt;
}

std::optional<RemoteGesture> pinch(double magnification)
{
    if (!(std::fabs(magnification) >= pinchThreshold))
        return std::nullopt; // also a value that is not a number
    return magnification > 0 ? RemoteGesture::zoomIn : RemoteGesture::zoomOut;
}

} // namespace GestureDecision

std::string Swipe3Message::json() const
{
    return "{\"t\":\"swipe3\",\"g\":\"" + gesture + "\",\"along\":" + fixedDecimal(along, 4)
        + ",\"across\":" + fixedDecimal(across, 4) + ",\"released\":" + (released ? "true" : "false")
        + ",\"four\":" + (four ? "true" : "false") + "}";
}

std::optional<Swipe3Message> Swipe3Tracker::feed(int fingers, double x, double y, double at, bool lifted)
{
    std::optional<Swipe3Message> result;
    if (sawThree && at - lastThreeAt > releaseWindow)
        result = finish(at, false);
    if (fingers == 0) {
        if (lifted) {
            if (auto message = finish(at, true))
                result = message;
        }
        return result;
    }
    maxFingers = std::max(maxFingers, fingers);
    if (!origin && fingers >= 3 && !startedFour) {
        if (fingers >= 4) {
            startedFour = true;
            return result;
        }
        origin = Point { x, y };
    } else if (fingers >= 4) {
        if (!startedFour && sawThree && maxTravel < landingTravel)
            startedFour = true;
        return result;
    }
    if (fingers == 3 && origin) {
        sawThree = true;
        last = Point { x, y };
        lastThreeAt = at;
        const double dx = std::fabs(x - origin->x);
        const double dy = std::fabs(y - origin->y);
        maxAcrossX = std::max(maxAcrossX, dx);
        maxAcrossY = std::max(maxAcrossY, dy);
        maxTravel = std::max({ maxTravel, dx, dy });
    }
    return result;
}

std::optional<Swipe3Message> Swipe3Tracker::endIfQuiet(double now)
{
    if (sawThree && now - lastThreeAt > releaseWindow)
        return finish(now, false);
    return std::nullopt;
}

int Swipe3Tracker::countedFingers(const std::vector<std::pair<bool, bool>>& touches)
{
    return static_cast<int>(std::count_if(
        touches.begin(), touches.end(), [](const auto& touch) { return touch.first && !touch.second; }));
}

std::optional<Swipe3Message> Swipe3Tracker::finish(double at, bool viaLift)
{
    const Swipe3Tracker was = *this;
    reset();
    if (!was.origin || !was.sawThree || was.startedFour)
        return std::nullopt;
    const double dx = was.last.x - was.origin->x;
    const double dy = was.last.y - was.origin->y;
    Swipe3Message out;
    if (std::fabs(dx) >= std::fabs(dy)) {
        out.gesture = dx >= 0 ? "three-finger-right" : "three-finger-left";
        out.along = std::fabs(dx);
        out.across = was.maxAcrossY;
    } else {
        out.gesture = dy > 0 ? "three-finger-up" : "three-finger-down";
        out.along = std::fabs(dy);
        out.across = was.maxAcrossX;
    }
    out.released = viaLift && (at - was.lastThreeAt <= releaseWindow);
    out.four = was.maxFingers >= 4;
    return out;
}

} // namespace kovra::viewer
