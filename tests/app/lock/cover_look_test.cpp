#include "app/lock/cover_look.h"
#include "app/lock/cover_render.h"
#include "app/lock/cover_view.h"
#include "platform/defaults.h"
#include "platform/sim/sim_power.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace kovra;

namespace {

// The rectangle holding every pixel that differs by more than a glyph's anti-aliasing does
// between two draws (empty when none does).
QRect differing(const QImage& a, const QImage& b)
{
    QRect box;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 16 || std::abs(qGreen(p) - qGreen(q)) > 16
                || std::abs(qBlue(p) - qBlue(q)) > 16)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

QImage solid(QColor colour, int w = 400, int h = 260)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A pixel counted from the bottom left, as the cover's geometry is.
QRgb fromBottom(const QImage& image, int x, int y)
{
    return image.pixel(x, image.height() - 1 - y);
}

} // namespace

TEST(KovraLockLook, ScrimsLiftWhiteTextOverAnyPictureAndLeaveTheRestAlone)
{
    EXPECT_DOUBLE_EQ(KovraLockLook::scrimFor(0, 3.2), 0);
    EXPECT_DOUBLE_EQ(KovraLockLook::scrimFor(0, 5.4), 0);
    EXPECT_NEAR(KovraLockLook::scrimFor(1, 3.2), 0.44, 0.005);
    EXPECT_NEAR(KovraLockLook::scrimFor(1, 5.4), 0.59, 0.005);
    EXPECT_DOUBLE_EQ(KovraLockLook::brightest(solid(Qt::white), QRectF(10, 10, 50, 50)), 1.0);
    EXPECT_DOUBLE_EQ(KovraLockLook::brightest(solid(Qt::black), QRectF(10, 10, 50, 50)), 0.0);
    EXPECT_DOUBLE_EQ(KovraLockLook::brightest(solid(Qt::black), QRectF(1000, 1000, 5, 5)), 1.0); // unreadable

    const QImage black = KovraLockLook::compose(solid(Qt::black), 1512, 982, 1);
    EXPECT_EQ(qRed(fromBottom(black, 756, 80)), 0);
    const QImage white = KovraLockLook::compose(solid(Qt::white), 1512, 982, 1);
    ASSERT_EQ(white.size(), QSize(1512, 982));
    EXPECT_LT(qRed(fromBottom(white, 756, 80)), 200); // behind the field
    EXPECT_LT(qRed(fromBottom(white, 756, 982 - 130)), 200); // behind the clock
    EXPECT_EQ(qRed(fromBottom(white, 20, 500)), 255); // away from the text
    EXPECT_TRUE(KovraLockLook::compose(solid(Qt::white), 0, 10, 1).isNull());
    EXPECT_TRUE(KovraLockLook::compose(solid(Qt::white), 10, 10, 0).isNull());
    // Aspect fill: a picture twice as wide keeps its middle.
    QImage halves(200, 50, QImage::Format_RGB32);
    halves.fill(Qt::red);
    for (int y = 0; y < 50; ++y)
        for (int x = 50; x < 150; ++x)
            halves.setPixel(x, y, qRgb(0, 0, 255));
    const QImage filled = KovraLockLook::compose(halves, 100, 100, 1);
    EXPECT_EQ(qBlue(filled.pixel(5, 50)), 255);
}

TEST(KovraLockLook, BadgeSpotsFitDoNotOverlapAndClearTheCoverText)
{
    test::TempHome home;
    const QSizeF badge(130, 32);
    struct Size {
        QSizeF size;
        double inset;
    };
    for (const Size& s :
        { Size { { 1024, 640 }, 0 }, Size { { 1512, 982 }, 32 }, Size { { 3840, 2400 }, 0 } }) {
        SCOPED_TRACE(std::to_string(int(s.size.width())));
        std::vector<QRectF> frames;
        for (auto spot : BadgeSpots::all()) {
            const QPointF c = BadgeSpots::point(spot, s.size, badge, s.inset);
            const QRectF frame(c - QPointF(badge.width() / 2, badge.height() / 2), badge);
            EXPECT_TRUE(QRectF(QPointF(0, 0), s.size).contains(frame)) << BadgeSpots::rawValue(spot);
            for (const auto& other : frames)
                EXPECT_FALSE(frame.intersects(other)) << BadgeSpots::rawValue(spot);
            frames.push_back(frame);
            EXPECT_EQ(BadgeSpots::nearest(c, s.size, badge, s.inset), spot);
        }
        const auto bottomOf = [&](KovraLockBadgeSpot spot) {
            return BadgeSpots::point(spot, s.size, badge, s.inset).y() - badge.height() / 2;
        };
        EXPECT_GE(bottomOf(KovraLockBadgeSpot::aboveName), 180); // the photo ends at 180
        EXPECT_LE(bottomOf(KovraLockBadgeSpot::bottomCenter) + badge.height(), 52 - 6); // under the hint
    }
    for (double inset : { 0.0, 20.0, 32.0, 80.0 }) {
        const double lower = BadgeSpots::point(KovraLockBadgeSpot::topCenter, { 1512, 982 }, badge, inset).y()
            - badge.height() / 2;
        EXPECT_GE(lower, 982 - 64) << inset;
    }
    // A drop halfway between topLeft and topCenter picks the earlier one.
    const QPointF a = BadgeSpots::point(KovraLockBadgeSpot::topLeft, { 1024, 640 }, badge, 0);
    const QPointF b = BadgeSpots::point(KovraLockBadgeSpot::topCenter, { 1024, 640 }, badge, 0);
    EXPECT_EQ(BadgeSpots::nearest((a + b) / 2, { 1024, 640 }, badge, 0), KovraLockBadgeSpot::topLeft);

    EXPECT_EQ(BadgeSpots::saved(), KovraLockBadgeSpot::aboveName);
    platform::Defaults::standard().setString(BadgeSpots::savedKey, "sideways");
    EXPECT_EQ(BadgeSpots::saved(), KovraLockBadgeSpot::aboveName);
    platform::Defaults::standard().setString(BadgeSpots::savedKey, "bottomRight");
    EXPECT_EQ(BadgeSpots::saved(), KovraLockBadgeSpot::bottomRight);
    EXPECT_EQ(KovraLockCoverView().spot(), KovraLockBadgeSpot::bottomRight);
}

TEST(KovraLockLook, FieldGrowsPastThirteenCharactersAndFitsEveryDot)
{
    const std::vector<std::pair<int, double>> widths { { 0, 160 }, { 1, 160 }, { 13, 160 }, { 14, 166 },
        { 45, 414 }, { 46, 420 }, { 256, 420 } };
    for (const auto& [n, w] : widths)
        EXPECT_DOUBLE_EQ(KovraLockField::width(n), w) << n;
    EXPECT_DOUBLE_EQ(KovraLockField::step(1), 8);
    EXPECT_DOUBLE_EQ(KovraLockField::step(46), 8);
    EXPECT_LT(KovraLockField::step(47), 8);
    for (int n : { 47, 96, 256 }) // the last dot ends 40 points inside the right edge
        EXPECT_NEAR(14 + (n - 1) * KovraLockField::step(n) + 5.5, KovraLockField::width(n) - 40, 1e-9) << n;
}

TEST(KovraLockLook, BatteryReadingAndThePowerRule)
{
    platform::SimPower power;
    const auto reading = [&](platform::BatteryState state) {
        power.setBatteryState(state);
        return KovraLockPower::from(power.batteryState());
    };
    using platform::PowerSource;
    EXPECT_EQ(
        reading({ false, PowerSource::charger, std::nullopt, false }), (KovraLockPower { false, true, 100 }));
    EXPECT_EQ(reading({ true, PowerSource::unknown, 80, false }), (KovraLockPower { true, false, 0 }));
    EXPECT_EQ(
        reading({ true, PowerSource::battery, std::nullopt, false }), (KovraLockPower { true, false, 0 }));
    EXPECT_EQ(reading({ true, PowerSource::charger, 75, true }).reading(), "on the charger at 75%");
    EXPECT_EQ(reading({ true, PowerSource::battery, 39, false }).reading(), "on battery at 39%");
    EXPECT_EQ(KovraLockPower({ false, true, 100 }).reading(), "no battery");

    struct Case {
        KovraLockPower power;
        bool viewer, mayEngage;
    };
    const Case cases[] = {
        { { true, true, 75 }, false, true },
        { { true, true, 74 }, false, false },
        { { true, false, 100 }, false, false },
        { { false, true, 100 }, false, true },
        { { false, true, 100 }, true, true },
        { { true, false, 40 }, true, true },
        { { true, false, 39 }, true, false },
        { { true, true, 39 }, true, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.power.mayEngage(c.viewer), c.mayEngage) << c.power.reading() << " viewer " << c.viewer;
        EXPECT_EQ(c.power.isBad(c.viewer), !c.mayEngage);
    }
}

TEST(KovraLockCoverView, HitsShakesAndTheLabel)
{
    test::TempHome home;
    KovraLockCoverView view;
    view.resize(1512, 982);
    view.land(KovraLockBadgeSpot::aboveName, false);
    KovraLockCoverState typed;
    typed.dots = 9;
    view.setState(typed);
    const QRectF field = view.fieldRect();
    ASSERT_DOUBLE_EQ(field.width(), 160);
    const double midY = field.center().y();
    struct Case {
        QPointF at;
        KovraLockHit hit;
    };
    const Case cases[] = {
        { { field.right() - 32, midY }, KovraLockHit::submit },
        { { field.right() + 6, midY }, KovraLockHit::submit },
        { { field.right() - 33, midY }, KovraLockHit::field },
        { { field.right() + 7, midY }, KovraLockHit::elsewhere },
        { { field.left() - 7, midY }, KovraLockHit::elsewhere },
        { view.badgeFrame().center(), KovraLockHit::label },
        { { 20, 20 }, KovraLockHit::elsewhere },
    };
    for (const auto& c : cases)
        EXPECT_EQ(view.hit(c.at), c.hit) << c.at.x() << "," << c.at.y();
    view.setState({});
    EXPECT_EQ(view.hit({ field.right() - 10, midY }), KovraLockHit::field); // empty: no arrow
    // The label wins where it lies over the field.
    view.drag(field.center());
    EXPECT_EQ(view.hit(field.center()), KovraLockHit::label);

    // Drag and land: zones lit while dragging, the nearest spot answered, resting afterwards.
    const auto centre
        = BadgeSpots::point(KovraLockBadgeSpot::center, { 1512, 982 }, KovraLockCoverView::badgeSize(), 0);
    EXPECT_EQ(view.drag(centre + QPointF(30, 10)), KovraLockBadgeSpot::center);
    EXPECT_TRUE(view.zonesShown());
    EXPECT_EQ(view.litZone(), KovraLockBadgeSpot::center);
    view.drag({ -500, 5000 }); // kept inside the view
    EXPECT_TRUE(QRectF(0, 0, 1512, 982).contains(view.badgeFrame()));
    view.land(KovraLockBadgeSpot::center, false);
    EXPECT_FALSE(view.zonesShown());
    EXPECT_EQ(view.badgeFrame().center(), centre);
    view.resize(1024, 640); // resizing re-centres the label on its spot
    EXPECT_EQ(view.badgeFrame().center(),
        BadgeSpots::point(KovraLockBadgeSpot::center, { 1024, 640 }, KovraLockCoverView::badgeSize(), 0));

    // A warning shakes once for 0.4 s; a changing warning does not start it again; off and on does.
    KovraLockCoverState warning;
    warning.message = "Try again in 30 s";
    warning.messageIsWarning = true;
    view.setState(warning);
    EXPECT_TRUE(view.shaking());
    ASSERT_TRUE(test::pumpUntil([&] { return !view.shaking(); }, std::chrono::seconds(3)));
    EXPECT_EQ(view.shakeOffset(), 0);
    warning.message = "Try again in 29 s";
    view.setState(warning);
    EXPECT_FALSE(view.shaking());
    view.setState({});
    view.setState(warning);
    EXPECT_TRUE(view.shaking());
}

TEST(KovraLockCoverRender, WritesEveryCoverAndTheSpotsFile)
{
    test::TempHome home;
    EXPECT_EQ(KovraLockCoverRender::renderCLI(std::nullopt, std::nullopt, std::nullopt), 2);
    const QString dir = home.path() + "/covers/deep";
    const QString wallpaper = home.path() + "/wall.png";
    ASSERT_TRUE(solid(QColor(250, 250, 250)).save(wallpaper));
    ASSERT_EQ(KovraLockCoverRender::renderCLI(dir.toStdString(), wallpaper.toStdString(), std::nullopt), 0);
    for (const auto& name : KovraLockCoverRender::fileNames())
        EXPECT_TRUE(QFile::exists(dir + "/" + QString::fromStdString(name))) << name;
    EXPECT_EQ(KovraLockCoverRender::fileNames().size(), 8u + 11u + 1u);

    QFile file(dir + "/spots.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(doc["width"].toDouble(), 1512);
    EXPECT_EQ(doc["badgeHeight"].toDouble(), 32);
    EXPECT_EQ(doc["standard"].toString(), "aboveName");
    std::map<QString, QPointF> spots;
    for (const auto& value : doc["spots"].toArray()) {
        const QJsonObject entry = value.toObject();
        spots[entry["id"].toString()] = { entry["x"].toDouble(), entry["y"].toDouble() };
    }
    ASSERT_EQ(spots.size(), 11u);
    EXPECT_EQ(spots["topCenter"], QPointF(756, 48));
    EXPECT_EQ(spots["aboveName"], QPointF(756, 776));
    EXPECT_EQ(spots["bottomCenter"], QPointF(756, 958));
    EXPECT_EQ(spots["topLeft"].x(), 24 + doc["badgeWidth"].toDouble() / 2);

    // Same state and spot draw the same picture; the hint line is all that tells idle from caps;
    // the wallpaper shows (bright away from the scrims), darkened behind the field.
    const QImage idle(dir + "/cover-idle.png"), caps(dir + "/cover-caps.png");
    EXPECT_EQ(differing(idle, QImage(dir + "/spot-aboveName.png")), QRect());
    ASSERT_EQ(idle.size(), QSize(1512, 982));
    const QRect hint(756 - 234, 982 - 102, 468, 72); // the field strip, top-left rows
    QImage a = idle.copy(), b = caps.copy();
    for (QImage* img : { &a, &b })
        for (int y = hint.top(); y <= hint.bottom(); ++y)
            for (int x = hint.left(); x <= hint.right(); ++x)
                img->setPixel(x, y, 0);
    EXPECT_EQ(differing(a, b), QRect());
    EXPECT_FALSE(differing(idle, caps).isEmpty());
    EXPECT_GT(qRed(idle.pixel(60, 500)), 200);
    EXPECT_FALSE(differing(QImage(dir + "/cover-longest.png"), QImage(dir + "/cover-long.png")).isEmpty());
    EXPECT_FALSE(differing(QImage(dir + "/cover-drag.png"), idle).isEmpty());

    // A folder that cannot be made: the first write fails, no spots file, status 1.
    QFile blocker(home.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(KovraLockCoverRender::renderCLI(
                  (home.path() + "/blocker/covers").toStdString(), std::nullopt, std::nullopt),
        1);
}

// The cover's clock follows the locale: a 24-hour locale reads 00:49 at 00:49, never 12:49; an
// am/pm locale says which half of the day it is. It is drawn once a minute, so it never shows
// seconds, also where the locale's short form has them (the C locale's).
TEST(KovraLockCoverClock, FollowsTheLocalesTwentyFourHourOrAmPmForm)
{
    struct Case {
        const char* locale;
        int hour, minute;
        QString starts;
        QString marker; // the am/pm word the text holds, empty for none
    };
    const Case cases[] = {
        { "en_GB", 0, 49, "00:49", "" },
        { "de_DE", 13, 5, "13:05", "" },
        { "en_US", 0, 49, "12:49", "AM" },
        { "en_US", 13, 5, "1:05", "PM" },
        { "C", 13, 5, "13:05", "" },
    };
    for (const auto& c : cases) {
        const QDateTime at(QDate(2026, 3, 9), QTime(c.hour, c.minute, 42));
        const QString text = KovraLockCoverView::clockText(at, QLocale(QString::fromLatin1(c.locale)));
        EXPECT_TRUE(text.startsWith(c.starts)) << c.locale << " " << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("42"))) << c.locale << " " << text.toStdString();
        if (c.marker.isEmpty())
            EXPECT_FALSE(text.contains(QStringLiteral("AM")) || text.contains(QStringLiteral("PM")))
                << c.locale << " " << text.toStdString();
        else
            EXPECT_TRUE(text.contains(c.marker)) << c.locale << " " << text.toStdString();
    }
}
