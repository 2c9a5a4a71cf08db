#include "app/lock/cover_look.h"

#include "platform/defaults.h"
#include "platform/power.h"
#include "platform/thread_handover.h"
#include "platform/wallpaper.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <thread>

namespace kovra {

namespace {

double linear(double x)
{
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double encoded(double y)
{
    return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}

struct Zone {
    QRectF rect;
    double target;
};

} // namespace

const std::array<KovraLockBadgeSpot, 11>& BadgeSpots::all()
{
    using S = KovraLockBadgeSpot;
    static const std::array<KovraLockBadgeSpot, 11> spots { S::topLeft, S::topCenter, S::topRight,
        S::belowClock, S::middleLeft, S::center, S::middleRight, S::aboveName, S::bottomLeft, S::bottomCenter,
        S::bottomRight };
    return spots;
}

std::string BadgeSpots::rawValue(KovraLockBadgeSpot spot)
{
    static const char* names[] = { "topLeft", "topCenter", "topRight", "belowClock", "middleLeft", "center",
        "middleRight", "aboveName", "bottomLeft", "bottomCenter", "bottomRight" };
    return names[int(spot)];
}

std::optional<KovraLockBadgeSpot> BadgeSpots::fromRaw(const std::string& raw)
{
    for (auto spot : all())
        if (rawValue(spot) == raw)
            return spot;
    return std::nullopt;
}

QPointF BadgeSpots::point(KovraLockBadgeSpot spot, QSizeF size, QSizeF badge, double topInset)
{
    const double W = size.width(), H = size.height(), w = badge.width(), h = badge.height();
    const double L = w / 2 + 24, R = W - (w / 2 + 24);
    using S = KovraLockBadgeSpot;
    switch (spot) {
    case S::topLeft:
        return { L, H - 40 };
    case S::topCenter:
        return { W / 2, H - std::clamp(topInset + 22, 40.0, 48.0) };
    case S::topRight:
        return { R, H - 40 };
    case S::belowClock:
        return { W / 2, H - 216 };
    case S::middleLeft:
        return { L, H / 2 };
    case S::center:
        return { W / 2, H / 2 };
    case S::middleRight:
        return { R, H / 2 };
    case S::aboveName:
        return { W / 2, h / 2 + 190 };
    case S::bottomLeft:
        return { L, 40 };
    case S::bottomCenter:
        return { W / 2, 24 };
    case S::bottomRight:
        return { R, 40 };
    }
    return {};
}

KovraLockBadgeSpot BadgeSpots::nearest(QPointF drop, QSizeF size, QSizeF badge, double topInset)
{
    KovraLockBadgeSpot best = KovraLockBadgeSpot::topLeft;
    double bestDistance = std::hypot(
        drop.x() - point(best, size, badge, topInset).x(), drop.y() - point(best, size, badge, topInset).y());
    for (auto spot : all()) {
        const QPointF p = point(spot, size, badge, topInset);
        const double d = std::hypot(drop.x() - p.x(), drop.y() - p.y());
        if (d < bestDistance) {
            best = spot;
            bestDistance = d;
        }
    }
    return best;
}

KovraLockBadgeSpot BadgeSpots::saved()
{
    return saved(platform::Defaults::standard());
}

KovraLockBadgeSpot BadgeSpots::saved(const platform::Defaults& defaults)
{
    return fromRaw(defaults.string(savedKey).value_or("")).value_or(KovraLockBadgeSpot::aboveName);
}

double KovraLockField::width(int dots)
{
    return dots == 0 ? 160 : std::clamp(8.0 * dots + 54, 160.0, 420.0);
}

double KovraLockField::step(int dots)
{
    return dots < 2 ? 8 : std::min(8.0, (width(dots) - 59.5) / (dots - 1));
}

double KovraLockLook::scrimFor(double m, double target)
{
    double a = 0;
    while (1.05 / (linear((1 - a) * m) + 0.05) < target && a < 0.9)
        a += 0.01;
    return a;
}

double KovraLockLook::brightest(const QImage& image, const QRectF& zone)
{
    // The zone in the image's own top-left coordinates.
    const QRect cut = QRectF(zone.x(), image.height() - zone.y() - zone.height(), zone.width(), zone.height())
                          .toAlignedRect()
                          .intersected(image.rect());
    if (image.isNull() || cut.isEmpty())
        return 1.0;
    QImage sample(48, 24, QImage::Format_RGB32);
    sample.fill(Qt::black);
    {
        QPainter p(&sample);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(0, 0, 48, 24), image, QRectF(cut));
    }
    double best = 0;
    for (int y = 0; y < sample.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(sample.constScanLine(y));
        for (int x = 0; x < sample.width(); ++x) {
            const double Y = 0.2126 * linear(qRed(row[x]) / 255.0) + 0.7152 * linear(qGreen(row[x]) / 255.0)
                + 0.0722 * linear(qBlue(row[x]) / 255.0);
            best = std::max(best, encoded(Y));
        }
    }
    return best;
}

void KovraLockLook::darken(QImage& bitmap, const QRectF& zone, double alpha)
{
    if (alpha <= 0 || bitmap.isNull())
        return;
    QRadialGradient gradient(QPointF(0, 0), 1);
    for (int i = 0; i <= 24; ++i) {
        const double t = i / 24.0;
        const double b = std::clamp((t - 0.6) / 0.4, 0.0, 1.0);
        const double smooth = b * b * (3 - 2 * b);
        gradient.setColorAt(t, QColor::fromRgbF(0, 0, 0, float(alpha * (1 - smooth))));
    }
    gradient.setSpread(QGradient::PadSpread);
    QPainter p(&bitmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Bottom-left zone to the bitmap's top-left rows; the ellipse's semi-axes are 1.2 × the zone.
    const QPointF centre(zone.center().x(), bitmap.height() - zone.center().y());
    p.translate(centre);
    p.scale(1.2 * zone.width(), 1.2 * zone.height());
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QPointF(0, 0), 1.0, 1.0);
}

QImage KovraLockLook::compose(const QImage& picture, int width, int height, double scale)
{
    if (width <= 0 || height <= 0 || !(scale > 0) || picture.isNull())
        return {};
    QImage bitmap(width, height, QImage::Format_RGB32);
    if (bitmap.isNull())
        return {};
    bitmap.fill(Qt::black);
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const double f = std::max(double(width) / picture.width(), double(height) / picture.height());
        const double w = picture.width() * f, h = picture.height() * f;
        p.drawImage(QRectF((width - w) / 2, (height - h) / 2, w, h), picture);
    }
    const QImage snapshot = bitmap.copy();
    const double s = scale;
    const Zone zones[] = {
        { QRectF(width / 2.0 - 150 * s, height - 195 * s, 300 * s, 133 * s), 3.2 },
        { QRectF(width / 2.0 - 120 * s, 34 * s, 240 * s, 101 * s), 5.4 },
    };
    for (const auto& zone : zones)
        darken(bitmap, zone.rect, scrimFor(brightest(snapshot, zone.rect), zone.target));
    return bitmap;
}

std::optional<std::uint32_t> KovraLockLook::displayId(const QScreen* screen)
{
    if (!screen || screen->name().isEmpty())
        return std::nullopt;
    return std::uint32_t(qHash(screen->name()));
}

std::map<std::uint32_t, QImage>& KovraLockLook::wallpapers()
{
    static std::map<std::uint32_t, QImage> pictures;
    return pictures;
}

int& KovraLockLook::generation()
{
    static int value = 0;
    return value;
}

void KovraLockLook::release()
{
    ++generation();
    wallpapers().clear();
}

void KovraLockLook::refresh(std::function<void(const std::string&)> log, std::function<void()> done)
{
    const int mine = ++generation();
    struct Screen {
        std::uint32_t id;
        QRect area; // device pixels of the root window
        double scale;
    };
    std::vector<Screen> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        const auto id = displayId(screen);
        if (!id)
            continue;
        const double scale = screen->devicePixelRatio();
        const QRect g = screen->geometry();
        screens.push_back({ *id, QRect(g.topLeft() * scale, g.size() * scale), scale });
    }
    std::thread([mine, screens, log = std::move(log), done = std::move(done)] {
        std::map<std::uint32_t, QImage> pictures;
        std::string note;
        std::optional<QImage> loan;
        std::vector<const Screen*> without;
        auto wallpaper = platform::createWallpaper();
        for (const auto& screen : screens) {
            std::string why;
            auto picture = wallpaper ? wallpaper->capture(screen.area, &why) : std::nullopt;
            if (!picture) {
                without.push_back(&screen);
                continue;
            }
            if (!loan)
                loan = *picture;
            if (auto image = compose(*picture, screen.area.width(), screen.area.height(), screen.scale);
                !image.isNull())
                pictures[screen.id] = std::move(image);
        }
        for (const Screen* screen : without) {
            if (loan)
                pictures[screen->id]
                    = compose(*loan, screen->area.width(), screen->area.height(), screen->scale);
            else
                note += " display" + std::to_string(screen->id) + ": no wallpaper window;";
        }
        auto finish = [mine, pictures = std::move(pictures), note, log, done]() mutable {
            if (mine != generation()) {
                log("wallpaper: an older capture was dropped");
                return;
            }
            const size_t count = pictures.size();
            wallpapers() = std::move(pictures);
            log("wallpaper: " + std::to_string(count) + " display(s)" + (note.empty() ? "" : ";" + note));
            if (done)
                done();
        };
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, platform::handedOver(std::move(finish)), Qt::QueuedConnection);
    }).detach();
}

KovraLockPower KovraLockPower::from(const platform::BatteryState& state)
{
    if (!state.hasBattery)
        return { false, true, 100 };
    if (!state.percent || state.providing == platform::PowerSource::unknown)
        return { true, false, 0 };
    return { true, state.providing == platform::PowerSource::charger, std::clamp(*state.percent, 0, 100) };
}

std::string KovraLockPower::reading() const
{
    if (!hasBattery)
        return "no battery";
    return (onCharger ? "on the charger at " : "on battery at ") + std::to_string(percent) + "%";
}

bool KovraLockPower::mayEngage(bool viewerConnected) const
{
    if (!hasBattery)
        return true;
    if (viewerConnected)
        return percent >= 40;
    return onCharger && percent >= 75;
}

KovraLockPowerWatch::Step KovraLockPowerWatch::read(
    const KovraLockPower& power, bool viewerConnected, double now)
{
    if (!power.isBad(viewerConnected)) {
        badSince.reset();
        return Step::fine;
    }
    if (!badSince) {
        badSince = now;
        return Step::turnedBad;
    }
    if (now - *badSince < handOverAfter)
        return Step::bad;
    badSince = now;
    return Step::handOver;
}

} // namespace kovra
