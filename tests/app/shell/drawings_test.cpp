#include "app/shell/brand.h"
#include "app/shell/ribbon_symbols.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "support/temp_home.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace kovra {
namespace {

// Widgets drawn off screen (QT_QPA_PLATFORM=offscreen) and read back pixel by pixel.
class DrawingsTest : public ::testing::Test {
protected:
    DrawingsTest()
        : store(platform::Defaults(std::filesystem::path(QDir(home.path()).filePath("d.ini").toStdString())))
    {
    }

    // Renders onto a known background so translucent fills have a defined result.
    static QImage render(QWidget& widget)
    {
        QImage image(widget.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // KOVRA_TEST_GRAB_DIR keeps the pictures for a look by eye.
        if (const QString dir = qEnvironmentVariable("KOVRA_TEST_GRAB_DIR"); !dir.isEmpty()) {
            static int n = 0;
            image.save(QDir(dir).filePath(
                QStringLiteral("%1-%2.png").arg(++n).arg(widget.metaObject()->className())));
        }
        return image;
    }
    static bool containsColour(const QImage& image, const QColor& colour, int tolerance = 12)
    {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) <= tolerance
                    && std::abs(c.green() - colour.green()) <= tolerance
                    && std::abs(c.blue() - colour.blue()) <= tolerance)
                    return true;
            }
        }
        return false;
    }
    static QColor over(QColor top, qreal alpha, QColor bottom)
    {
        return QColor::fromRgbF(top.redF() * alpha + bottom.redF() * (1 - alpha),
            top.greenF() * alpha + bottom.greenF() * (1 - alpha),
            top.blueF() * alpha + bottom.blueF() * (1 - alpha));
    }

    test::TempHome home;
    ThemeStore store;
};

TEST_F(DrawingsTest, PlatformTileFillGlyphAndScheme)
{
    PlatformTile pc(true, 100, store);
    PlatformTile mac(false, 100, store);
    EXPECT_EQ(pc.size(), QSize(100, 100));
    EXPECT_EQ(pc.accessibleName(), QStringLiteral("Windows PC"));
    EXPECT_EQ(mac.accessibleName(), QStringLiteral("Mac"));

    QImage image = render(pc);
    // Inside the tile, away from the glyph: the PC colour at 16 % over the background.
    const QColor fill = over(Brand::platformPC("kovra"), 0.16, Qt::black);
    EXPECT_TRUE(containsColour(image.copy(8, 45, 10, 10), fill, 3));
    // The very corner lies outside the rounded shape.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
    // The glyph is drawn in the full colour, within the middle 53 %.
    EXPECT_TRUE(containsColour(image.copy(23, 23, 54, 54), Brand::platformPC("kovra")));
    EXPECT_FALSE(containsColour(image.copy(0, 0, 20, 100), Brand::platformPC("kovra")));

    // Under "ocean" the PC tile turns sand; the Mac tile follows the scheme's accent.
    store.select("ocean");
    image = render(pc);
    EXPECT_TRUE(containsColour(image, Brand::platformPC("ocean")));
    EXPECT_TRUE(containsColour(render(mac), ThemeCatalog::scheme("ocean").accent));
}

TEST_F(DrawingsTest, PlatformMarkFrameAndTint)
{
    PlatformMark mark(false, 40, std::nullopt, store);
    EXPECT_EQ(mark.size(), QSize(52, 42)); // 1.3 × 40 by 1.04 × 40, rounded up
    EXPECT_TRUE(containsColour(render(mark), store.scheme().accent2));
    PlatformMark tinted(true, 40, QColor(Qt::red), store);
    const QImage image = render(tinted);
    EXPECT_TRUE(containsColour(image, Qt::red));
    EXPECT_FALSE(containsColour(image, Brand::platformPC("kovra")));
}

TEST_F(DrawingsTest, SectionLabelIsUpperCasedInAccent2)
{
    SectionLabel label("Your devices", store);
    EXPECT_EQ(label.text(), QStringLiteral("YOUR DEVICES"));
    EXPECT_EQ(label.font().pointSizeF(), 10.5);
    EXPECT_EQ(label.font().letterSpacing(), 1.5);
    EXPECT_EQ(label.font().letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), ThemeCatalog::scheme("kovra").accent2);
    store.select("ember");
    EXPECT_EQ(label.palette().color(QPalette::WindowText), ThemeCatalog::scheme("ember").accent2);
}

TEST_F(DrawingsTest, ZedMarkScalesWithItsSize)
{
    for (const int size : { 16, 64, 128 }) {
        DivezoZedMark mark(size, Qt::white);
        ASSERT_EQ(mark.size(), QSize(size, size));
        const QImage image = render(mark);
        int lit = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                lit += image.pixelColor(x, y).lightness() > 128;
        // The same drawing at every size: the inked share of the square stays about the same.
        const double share = double(lit) / (size * size);
        EXPECT_GT(share, 0.2) << size;
        EXPECT_LT(share, 0.6) << size;
        // The screen's middle, between the zed's strokes, is left open.
        EXPECT_LT(image.pixelColor(size * 0.25, size * 0.39).lightness(), 128) << size;
    }
}

// A symbol comes from the icon theme in the caller's ink, or from our drawings; a symbol with
// neither leaves a gap and is kept in missed(), never drawn as a letter in a ring.
TEST_F(DrawingsTest, SymbolsAreThemeIconsOrOurDrawingsInTheInkAndNeverALetter)
{
    const QColor ink(220, 40, 30);
    const auto paint = [&](const QString& name) {
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        ui::RibbonSymbols::paint(p, QRectF(0, 0, 32, 32), name, ink);
        p.end();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 128)
                    continue;
                ++inked;
                EXPECT_LE(std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green())
                        + std::abs(c.blue() - ink.blue()),
                    24)
                    << qPrintable(name) << " at " << x << "," << y;
            }
        return inked;
    };
    // "lock.fill" is the theme's lock (Adwaita where the desktop names no theme); "hare" is ours.
    for (const char* name : { "lock.fill", "arrow.right", "doc.on.doc", "hare" }) {
        EXPECT_TRUE(ui::RibbonSymbols::has(QString::fromLatin1(name))) << name;
        EXPECT_GT(paint(QString::fromLatin1(name)), 20) << name;
    }
    EXPECT_FALSE(ui::RibbonSymbols::has(QStringLiteral("planted.nothing")));
    EXPECT_EQ(paint(QStringLiteral("planted.nothing")), 0);
    EXPECT_TRUE(ui::RibbonSymbols::missed().contains(QStringLiteral("planted.nothing")));
    EXPECT_FALSE(ui::RibbonSymbols::missed().contains(QStringLiteral("lock.fill")));
}

} // namespace
} // namespace kovra
