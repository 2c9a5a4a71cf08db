// The tray label's rules as a table, what the painted picture holds, and the label following the
// host controller and the colour scheme into the tray icon.
#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/status_item.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/menubar_label.h"
#include "host/quiet_host.h"
#include "support/temp_home.h"

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <gtest/gtest.h>

#include <algorithm>

namespace kovra {
namespace {

using P = HostController::Phase;

const QColor kPrimary(20, 20, 20);
const QColor kAccent(120, 80, 240);
const QColor kOk(52, 211, 154);
const QColor kClear(0, 0, 0, 0);

TEST(MenuBarLabel, LookTable)
{
    struct Case {
        const char* what;
        P phase;
        int viewers;
        QColor glyph;
        QColor dot;
        QString badge;
        QString spoken;
    };
    const Case cases[] = {
        { "off, nobody", P::off, 0, kPrimary, kClear, {}, {} },
        { "publishing, nobody", P::ready, 0, kPrimary, kOk, {}, {} },
        { "one viewer", P::viewed, 1, kAccent, kAccent, {}, {} },
        { "two viewers", P::viewed, 2, kAccent, kAccent, "2", "2 devices viewing" },
        { "fourteen: badge capped, text not", P::viewed, 14, kAccent, kAccent, "9", "14 devices viewing" },
        { "off while the count still reads 3", P::off, 3, kPrimary, kClear, "3", "3 devices viewing" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MenuBarLook look = menuBarLook(c.phase, c.viewers, kPrimary, kAccent, kOk);
        EXPECT_EQ(look.glyph, c.glyph);
        EXPECT_EQ(look.dot, c.dot);
        EXPECT_EQ(look.badge, !c.badge.isEmpty());
        EXPECT_EQ(look.badgeText, c.badge);
        EXPECT_EQ(look.accessibleText, c.spoken);
        EXPECT_EQ(menuBarToolTip(look),
            c.spoken.isEmpty() ? QStringLiteral("Kovra Desktop") : "Kovra Desktop — " + c.spoken);
    }
}

// A pairing request waiting for the person's answer marks the icon over every other state.
TEST(MenuBarLabel, AWaitingPairingRequestMarksTheIcon)
{
    const QColor warn(240, 160, 40);
    struct Case {
        const char* what;
        P phase;
        int viewers, waiting;
        QString spoken;
    };
    const Case cases[] = {
        { "one request, sharing", P::ready, 0, 1, "a device asks to pair" },
        { "two requests while viewed by three", P::viewed, 3, 2, "2 devices ask to pair" },
        { "a request while not sharing", P::off, 0, 1, "a device asks to pair" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MenuBarLook look = menuBarLook(c.phase, c.viewers, kPrimary, kAccent, kOk, c.waiting, warn);
        EXPECT_TRUE(look.badge);
        EXPECT_EQ(look.badgeText, "?");
        EXPECT_EQ(look.dot, warn);
        EXPECT_EQ(menuBarToolTip(look), "Kovra Desktop — " + c.spoken);
    }
    EXPECT_FALSE(menuBarLook(P::ready, 0, kPrimary, kAccent, kOk, 0, warn).badge);
}

// The colour at a point of the 24-unit canvas in a 48-pixel picture.
QColor at(const QImage& image, double ux, double uy)
{
    return image.pixelColor(int(ux * 2), int(uy * 2));
}

TEST(MenuBarLabel, PictureHoldsTheSymbolAndTheMark)
{
    struct Case {
        const char* what;
        P phase;
        int viewers;
        QColor markCentre; ///< at the dot's or the badge's centre, off the digit
    };
    // (21.3, 18.8) lies in the dot (centre (21.3, 18.8)) beside the phone it overlaps;
    // (22.5, 16) lies in the badge's circle (centre (19, 16)) right of the digit.
    const Case cases[] = {
        { "ready: ok dot", P::ready, 0, kOk },
        { "viewed: accent dot", P::viewed, 1, kAccent },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QImage image
            = paintMenuBarLabel(menuBarLook(c.phase, c.viewers, kPrimary, kAccent, kOk), 48).toImage();
        EXPECT_EQ(at(image, 21.3, 18.8).rgb(), c.markCentre.rgb());
        EXPECT_EQ(at(image, 21.3, 18.8).alpha(), 255);
    }
    // Off: the dot is there but clear; the lid's left edge is primary.
    const QImage off = paintMenuBarLabel(menuBarLook(P::off, 0, kPrimary, kAccent, kOk), 48).toImage();
    EXPECT_EQ(at(off, 21.3, 18.8).alpha(), 0);
    EXPECT_EQ(at(off, 3.0, 9.0).rgb(), kPrimary.rgb());
    // Viewed: the lid turns accent.
    const QImage viewed = paintMenuBarLabel(menuBarLook(P::viewed, 1, kPrimary, kAccent, kOk), 48).toImage();
    EXPECT_EQ(at(viewed, 3.0, 9.0).rgb(), kAccent.rgb());

    // A badge: an accent circle with white digits in it.
    const QImage badge = paintMenuBarLabel(menuBarLook(P::viewed, 5, kPrimary, kAccent, kOk), 48).toImage();
    EXPECT_EQ(at(badge, 22.5, 16.0).rgb(), kAccent.rgb());
    int white = 0;
    for (int y = 22; y < 42; ++y)
        for (int x = 28; x < 48; ++x)
            white += badge.pixelColor(x, y) == QColor(Qt::white);
    EXPECT_GT(white, 4) << "the digit is drawn in white";
}

TEST(MenuBarLabel, TheFirstPictureThatShowsNothingIsTheOneNamed)
{
    const MenuBarLook look = menuBarLook(P::ready, 0, kPrimary, kAccent, kOk);
    QPixmap blank(20, 20);
    blank.fill(Qt::transparent);
    const struct {
        const char* what;
        std::vector<QPixmap> pictures;
        std::optional<QSize> named;
    } cases[] = {
        { "every one drawn", { paintMenuBarLabel(look, 16), paintMenuBarLabel(look, 64) }, std::nullopt },
        { "a blank one after a drawn one", { paintMenuBarLabel(look, 16), blank, QPixmap() }, QSize(20, 20) },
        { "an empty picture", { QPixmap(), paintMenuBarLabel(look, 16) }, QSize(0, 0) },
        { "one under 4 pixels", { paintMenuBarLabel(look, 22), paintMenuBarLabel(look, 3) }, QSize(3, 3) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstUndrawn(c.pictures), c.named);
    }
}

struct LabelFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };

    HostController::Services services() { return test::quietHostServices(defaults); }
};

TEST_F(LabelFixture, FollowsTheHostAndTheScheme)
{
    HostController host(services());
    SimStatusItem item;
    MenuBarLabel label(host, theme, item);
    const auto dotCentre
        = [&] { return item.icon().pixmap(48).toImage().pixelColor(int(21.3 * 2), int(18.8 * 2)); };
    EXPECT_TRUE(label.hosted());
    EXPECT_EQ(dotCentre().alpha(), 0);
    EXPECT_EQ(item.toolTip(), QStringLiteral("Kovra Desktop"));

    host.setPublishing(true);
    EXPECT_EQ(dotCentre().rgb(), Brand::ok().rgb());

    host.setViewers(1);
    EXPECT_EQ(dotCentre().rgb(), theme.scheme().accent.rgb());

    // A new scheme while viewed recolours at once.
    const QColor before = theme.scheme().accent;
    theme.select(QStringLiteral("ember"));
    ASSERT_NE(theme.scheme().accent, before);
    EXPECT_EQ(dotCentre().rgb(), theme.scheme().accent.rgb());

    host.setViewers(3);
    EXPECT_EQ(item.toolTip(), QStringLiteral("Kovra Desktop — 3 devices viewing"));
    EXPECT_TRUE(label.look().badge);
}

TEST_F(LabelFixture, ALabelThatDrawsNothingFallsBackToTheMarkAndSaysWhichPictureFailed)
{
    const std::string said
        = "tray: the drawn label measured (16, 16) and showed nothing; showing the app's mark";
    const auto saidCount = [&] {
        const auto lines = DiagLog::shared().lines(); // each behind its clock time
        return std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with("  " + said); });
    };
    const auto before = saidCount();
    // Text in the desktop's clear colour: the symbol of a host that is off paints nothing.
    const QPalette palette = QGuiApplication::palette();
    QPalette clear = palette;
    clear.setColor(QPalette::WindowText, kClear);
    QGuiApplication::setPalette(clear);
    HostController host(services());
    SimStatusItem item;
    MenuBarLabel label(host, theme, item);
    label.refresh();
    QGuiApplication::setPalette(palette);
    EXPECT_FALSE(label.hosted());
    EXPECT_FALSE(item.icon().isNull()) << "the mark stands in";
    EXPECT_EQ(saidCount(), before + 1) << "said once";
}

} // namespace
} // namespace kovra
