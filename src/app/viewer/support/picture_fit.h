// How the viewed Mac's picture meets the session window (fit, fill, actual size), whether the viewer
// may ask the viewed Mac to take the window's shape, and where a point of the window lands on the
// aspect-fitted picture.
#pragma once

#include "platform/defaults.h"

#include <array>
#include <optional>
#include <string>

namespace kovra::viewer {

class NotificationCenter;

enum class PictureFitMode { fit, fill, actual };

namespace PictureFitModes {
inline constexpr std::array<PictureFitMode, 3> all { PictureFitMode::fit, PictureFitMode::fill,
    PictureFitMode::actual };
const char* rawValue(PictureFitMode mode);
std::optional<PictureFitMode> fromRaw(const std::string& raw);
const char* menuTitle(PictureFitMode mode);
const char* menuHelp(PictureFitMode mode);
/// The digit pressed with Command: 9 for the first mode, then 8, 7.
int shortcutDigit(PictureFitMode mode);
} // namespace PictureFitModes

/// The process-wide picture fit mode ("kovra.pictureFit").
class PictureFit {
public:
    static PictureFit& shared();
    PictureFit(platform::Defaults defaults, NotificationCenter& notices);
    PictureFitMode mode() const { return mode_; }
    /// Stores the mode and posts the fit message on "kovraMenuInject", also when it is unchanged.
    void set(PictureFitMode mode);

private:
    platform::Defaults defaults_;
    NotificationCenter& notices_;
    PictureFitMode mode_;
};

/// The fit-the-other-Mac switch ("macFitAsk.enabled", on unless stored off).
class MacFitPreference {
public:
    static constexpr const char* changed = "MacFitPreferenceChanged";
    static MacFitPreference& shared();
    MacFitPreference(platform::Defaults defaults, NotificationCenter& notices);
    bool enabled() const { return enabled_; }
    /// A change is stored and announced; setting the current value does nothing.
    void set(bool on);

private:
    platform::Defaults defaults_;
    NotificationCenter& notices_;
    bool enabled_;
};

namespace PictureHit {
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double w = 0, h = 0;
};
/// `point` as fractions 0…1 of the picture drawn centred in `view` the way the video view lays it
/// out for `mode` (fit: scaled to fit, fill: scaled to cover, actual: its own size; shapes less
/// than 1 % apart cover the view in either scaled mode); none outside it. A hairline bar (at most
/// 1.5 points) counts as the picture's edge.
std::optional<Point> norm(Point point, Size view, Size picture, PictureFitMode mode = PictureFitMode::fit);
} // namespace PictureHit

} // namespace kovra::viewer
