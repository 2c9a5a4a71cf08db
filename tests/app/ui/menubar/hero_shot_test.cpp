// Still renders: the colour count's sampling grid and blank-frame rule, and the real kovra-desktop
// writing the panel at 2 pixels per point.
#include "app/shell/brand.h"
#include "app/ui/menubar/hero_shot.h"
#include "kovra_build_paths.h"
#include "services/capture_run.h"
#include "support/temp_home.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

// An image whose pixel (x, y) has its own colour.
QImage everyPixelItsOwn(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x & 0xff, (x >> 8) | ((y & 0x3f) << 2), y >> 6));
    return image;
}

TEST(HeroShot, DistinctColoursOnTheSamplingGrid)
{
    EXPECT_EQ(HeroShot::distinctColors(everyPixelItsOwn(680, 1200)), 170 * 400)
        << "every 4th column, 3rd row";
    EXPECT_EQ(HeroShot::distinctColors(everyPixelItsOwn(150, 300)), 150 * 300) << "every pixel";
    QImage flat(400, 400, QImage::Format_RGB32);
    flat.fill(QColor(30, 30, 30));
    EXPECT_EQ(HeroShot::distinctColors(flat), 1);
}

TEST(HeroShot, KovraDesktopWritesThePanelRender)
{
    test::TempHome home;
    if (!test::CaptureRun::machineNamable())
        GTEST_SKIP() << "this machine has no machine id to name it by";
    test::CaptureRun run; // the shot is for the capture harness only
    QTemporaryDir out;
    QProcess p;
    QProcessEnvironment env = run.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--hero-shot", out.path() });
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QString file = out.filePath("kovra-panel-hero-dark.png");
    EXPECT_TRUE(
        QString::fromUtf8(p.readAllStandardOutput()).startsWith("hero-shot: wrote " + file + " (640x"));
    const QImage image(file);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 640) << "320 points at 2 pixels per point";
    EXPECT_GE(HeroShot::distinctColors(image), 64);
    // The presentable state: both grants there, so no permissions card and its warning marks.
    int warn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            warn += std::abs(c.red() - Brand::warn().red()) < 20
                && std::abs(c.green() - Brand::warn().green()) < 20
                && std::abs(c.blue() - Brand::warn().blue()) < 20;
        }
    EXPECT_LT(warn, 10) << "a permissions card in the still render";

    // The connect card's QR code, read back from the picture: the download page alone, never this
    // machine's pairing link (its name, LAN address and secret).
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), { "--quiet", "--raw", file });
    if (!zbar.waitForStarted(5000))
        GTEST_FAIL() << "zbarimg is missing (scripts/setup-deps installs zbar-tools)";
    ASSERT_TRUE(zbar.waitForFinished(30000));
    const QString decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
    EXPECT_EQ(decoded, HeroShot::downloadPage()) << "the render's QR code";
    EXPECT_FALSE(decoded.contains(QStringLiteral("/pair"))) << decoded.toStdString();

    QProcess bare;
    bare.setProcessEnvironment(env);
    bare.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--hero-shot" });
    ASSERT_TRUE(bare.waitForFinished(30000));
    EXPECT_EQ(bare.exitCode(), 2) << "the folder is missing";
}

} // namespace
} // namespace kovra
