// Shrinking a PNG under a byte cap.
#include "clipboard_test_support.h"
#include "engine/input/clipboard_image_fit.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace kovra {
namespace {

QImage decoded(const std::string& png)
{
    return QImage::fromData(QByteArray(png.data(), qsizetype(png.size())), "PNG");
}

TEST(ClipImageFit, ShrinksUnderTheCapKeepingAspectAndPhysicalSize)
{
    const std::string png = test::noisyPng(600, 400, 144.0); // about 700 kB at 144 dpi
    const struct {
        std::int64_t cap;
        bool fits;
        bool resized;
    } cases[] = {
        { std::int64_t(png.size()), true, false }, // exactly at the cap: unchanged
        { std::int64_t(png.size()) - 1, true, true }, { 200'000, true, true }, { 20'000, true, true },
        { 300, false, false }, // would need a thumbnail under 16 pixels
    };
    for (const auto& c : cases) {
        const auto result = ClipImageFit::fit(png, c.cap);
        ASSERT_EQ(result.has_value(), c.fits) << c.cap;
        if (!result) {
            continue;
        }
        EXPECT_EQ(result->resized, c.resized) << c.cap;
        EXPECT_LE(std::int64_t(result->png.size()), c.cap);
        const QImage image = decoded(result->png);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), result->width);
        EXPECT_EQ(image.height(), result->height);
        EXPECT_LE(image.width(), 600);
        EXPECT_NEAR(double(image.width()) / image.height(), 1.5, 0.05) << c.cap;
        // Same physical width: pixels over dots per metre stays that of the original.
        EXPECT_NEAR(image.width() / (image.dotsPerMeterX() * 0.0254), 600 / 144.0, 0.1) << c.cap;
        if (!c.resized) {
            EXPECT_EQ(result->png, png);
        }
    }
}

TEST(ClipImageFit, RefusesWhatIsNotAnImage)
{
    EXPECT_FALSE(ClipImageFit::fit("", 1000));
    EXPECT_FALSE(ClipImageFit::fit(std::string("\x89PNG\r\n\x1a\n garbage", 16), 1000));
    EXPECT_FALSE(ClipImageFit::fit(std::string(5000, 'x'), 1000));
}

} // namespace
} // namespace kovra
