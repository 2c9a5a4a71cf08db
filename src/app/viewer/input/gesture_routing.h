// Which trackpad gestures go to the viewed computer at each capture level, how a swipe, Dock swipe
// or pinch is classified, and how a three-finger swipe becomes one "swipe3" message. Pure rules:
// the gesture tap feeds them numbers and acts on the results.
#pragma once

#include "app/viewer/input/capture_level.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::viewer {

enum class RemoteGesture { spaceLeft, spaceRight, missionControl, appExpose, zoomIn, zoomOut };

inline constexpr std::array<RemoteGesture, 6> kAllRemoteGestures { RemoteGesture::spaceLeft,
    RemoteGesture::spaceRight, RemoteGesture::missionControl, RemoteGesture::appExpose, RemoteGesture::zoomIn,
    RemoteGesture::zoomOut };
/// Display order.
inline constexpr std::array<RemoteGesture, 6> kAllRoutedGestures { RemoteGesture::missionControl,
    RemoteGesture::spaceLeft, RemoteGesture::spaceRight, RemoteGesture::appExpose, RemoteGesture::zoomIn,
    RemoteGesture::zoomOut };

struct KeyVerb {
    std::int64_t code;
    std::uint64_t flags;
    friend bool operator==(const KeyVerb&, const KeyVerb&) = default;
};

std::string_view label(RemoteGesture gesture);
/// The chord that does the same on the viewed computer.
KeyVerb keyVerb(RemoteGesture gesture);

enum class GestureDestination { source, target };

namespace GestureRouting {
GestureDestination destination(RemoteGesture gesture, CaptureLevel level);
/// This computer's navigation finger count from one trackpad's four swipe settings.
std::optional<int> systemNavFingers(std::optional<int> threeHoriz, std::optional<int> threeVert,
    std::optional<int> fourHoriz, std::optional<int> fourVert);
std::optional<int> combineNavFingers(const std::vector<std::optional<int>>& perTrackpad);
bool touchGoesToThisMac(int fingers, std::optional<int> navFingers, CaptureLevel level);
bool touchStaysOnThisMac(int directTouches, int indirectTouches);
} // namespace GestureRouting

namespace GestureDecision {
inline constexpr double swipeThreshold = 0.11;
inline constexpr double pinchThreshold = 0.28;
inline constexpr double dockThreshold = 0.3;
std::optional<RemoteGesture> swipe(int fingers, double dx, double dy);
std::optional<RemoteGesture> dockSwipe(std::int64_t motion, double progress);
std::optional<RemoteGesture> pinch(double magnification);
} // namespace GestureDecision

struct Swipe3Message {
    std::string gesture;
    double along = 0;
    double across = 0;
    bool released = false;
    bool four = false;
    /// {"t":"swipe3","g":…,"along":0.2150,"across":0.0310,"released":true,"four":false}
    std::string json() const;
    friend bool operator==(const Swipe3Message&, const Swipe3Message&) = default;
};

/// Accumulates one three-finger swipe; times are seconds on a steady clock.
struct Swipe3Tracker {
    static constexpr double releaseWindow = 0.25;
    static constexpr double landingTravel = 0.03;
    struct Point {
        double x = 0, y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    std::optional<Point> origin;
    Point last;
    double lastThreeAt = 0;
    double maxAcrossX = 0, maxAcrossY = 0, maxTravel = 0;
    int maxFingers = 0;
    bool sawThree = false;
    bool startedFour = false;

    std::optional<Swipe3Message> feed(int fingers, double x, double y, double at, bool lifted);
    std::optional<Swipe3Message> endIfQuiet(double now);
    void reset() { *this = Swipe3Tracker {}; }
    /// Touching, non-resting fingers among (touching, resting) pairs.
    static int countedFingers(const std::vector<std::pair<bool, bool>>& touches);

private:
    std::optional<Swipe3Message> finish(double at, bool viaLift);
};

} // namespace kovra::viewer
