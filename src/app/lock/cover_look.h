// How the lock covers look: each screen's own wallpaper, darkened just enough behind the clock
// and the password field for white text to stay readable; the eleven spots the "Kovra Lock"
// label may rest on; the password field's width and dot spacing; and the battery reading the
// lock's power rule reads. Geometry is in cover points with the origin at the bottom left.
#pragma once

#include "platform/defaults.h"
#include "platform/power.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QScreen>
#include <QSizeF>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kovra {

namespace platform {
class Power;
}

enum class KovraLockBadgeSpot {
    topLeft,
    topCenter,
    topRight,
    belowClock,
    middleLeft,
    center,
    middleRight,
    aboveName,
    bottomLeft,
    bottomCenter,
    bottomRight
};

namespace BadgeSpots {
inline constexpr const char* savedKey = "kovra.lock.badgeSpot";
/// Every spot in declaration order (also the tie order of `nearest`).
const std::array<KovraLockBadgeSpot, 11>& all();
/// The case name ("topLeft" …).
std::string rawValue(KovraLockBadgeSpot spot);
std::optional<KovraLockBadgeSpot> fromRaw(const std::string& raw);
/// The badge's centre on `spot` for a cover of `size`, a badge of `badge`, a top inset.
QPointF point(KovraLockBadgeSpot spot, QSizeF size, QSizeF badge, double topInset);
/// The spot nearest a drop point; equal distances keep the earlier spot.
KovraLockBadgeSpot nearest(QPointF drop, QSizeF size, QSizeF badge, double topInset);
/// The stored spot ("kovra.lock.badgeSpot"), `aboveName` when absent or unknown.
KovraLockBadgeSpot saved();
KovraLockBadgeSpot saved(const platform::Defaults& defaults);
} // namespace BadgeSpots

/// The password field: clamp(8n + 54, 160, 420) points wide; dot centres `step` apart.
namespace KovraLockField {
double width(int dots);
double step(int dots);
} // namespace KovraLockField

/// Preparing one screen's wallpaper. Rectangles are in the bitmap's pixels, origin bottom left.
namespace KovraLockLook {
/// The picture aspect-filled into width × height pixels (RGB, no alpha) with a scrim behind
/// the clock (contrast 3.2) and the field (5.4); null for a size it cannot make.
QImage compose(const QImage& picture, int width, int height, double scale);
/// The brightest encoded luminance of the zone, on a 48 × 24 sample; 1.0 when unreadable.
double brightest(const QImage& image, const QRectF& zone);
/// An elliptic black scrim of `alpha` around the zone, fading out over the outer 40 %.
void darken(QImage& bitmap, const QRectF& zone, double alpha);
/// The scrim strength that lifts white text over brightness `m` to `target` contrast.
double scrimFor(double m, double target);

/// The id a screen's wallpaper is kept under (a hash of its RandR monitor name); none for a
/// screen without a name.
std::optional<std::uint32_t> displayId(const QScreen* screen);
/// The prepared picture per screen (main thread), and the refresh count that drops late
/// captures. The cover looks a screen up here and shows its plain ground without one.
std::map<std::uint32_t, QImage>& wallpapers();
int& generation();
/// Captures every screen's wallpaper off the main thread and replaces `wallpapers`; `log`
/// gets the progress lines, `done` runs on the main thread once they were replaced.
void refresh(std::function<void(const std::string&)> log, std::function<void()> done);
/// Forgets the pictures and drops any capture in flight (the lock was released).
void release();
} // namespace KovraLockLook

struct KovraLockPower {
    bool hasBattery = true; ///< or the reading failed
    bool onCharger = false;
    int percent = 0;
    bool operator==(const KovraLockPower&) const = default;

    /// From the power facility's reading; an unreadable battery (no charge, or no known source)
    /// counts as one at 0 % off the charger, so the rule refuses rather than trusting what it cannot read.
    static KovraLockPower from(const platform::BatteryState& state);
    /// "no battery", "on the charger at <n>%" or "on battery at <n>%".
    std::string reading() const;
    /// May the lock go up: always without a battery; with a viewer at 40 % or more; without one
    /// only on the charger with 75 % or more.
    bool mayEngage(bool viewerConnected) const;
    /// The tick's bad power: the converse, so a lock that may go up is never handed over.
    bool isBad(bool viewerConnected) const { return !mayEngage(viewerConnected); }
};

/// The engaged lock's power watch: the computer goes to the system lock once bad readings have
/// stood for a minute without a break, and then at most once a minute.
struct KovraLockPowerWatch {
    static constexpr double handOverAfter = 60;
    enum class Step { fine, turnedBad, bad, handOver };
    std::optional<double> badSince;
    Step read(const KovraLockPower& power, bool viewerConnected, double now);
};

} // namespace kovra
