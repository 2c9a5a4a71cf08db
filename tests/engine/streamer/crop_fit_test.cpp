#include "engine/streamer/crop_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kovra;
using kovra::platform::CaptureRect;

namespace {
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
} // namespace

TEST(CropFit, NormalisesCropsAndRefusesNonFiniteOnes)
{
    const std::pair<CaptureRect, CaptureRect> cases[] = {
        { { 0.5, 0.5, 0.8, 0.8 }, { 0.2, 0.2, 0.8, 0.8 } },
        { { 0.3, 0.3, 0.01, 0.5 }, { 0.3, 0.3, 0.04, 0.5 } },
        { { -0.2, -1, 0.5, 0.5 }, { 0, 0, 0.5, 0.5 } },
        { { 0.6, 0.6, -0.2, -0.2 }, { 0.4, 0.4, 0.2, 0.2 } }, // standardised to its minimum corner
        { { notANumber, 0, 0.5, 0.5 }, { 0, 0, 1, 1 } },
        { { 0, 0, inf, 0.5 }, { 0, 0, 1, 1 } },
        { { 0, 0, 0.5, notANumber }, { 0, 0, 1, 1 } },
        { { 1e308, -1e308, 1e300, 0.5 }, { 0, 0, 1, 0.5 } },
    };
    for (const auto& [in, out] : cases) {
        const auto got = CropFit::normalizedCrop(in);
        EXPECT_NEAR(got.x, out.x, 1e-12);
        EXPECT_NEAR(got.y, out.y, 1e-12);
        EXPECT_NEAR(got.width, out.width, 1e-12);
        EXPECT_NEAR(got.height, out.height, 1e-12);
    }
    EXPECT_TRUE(CropFit::isFullFrame({ 0.0005, 0, 0.9995, 1 }));
    EXPECT_FALSE(CropFit::isFullFrame({ 0.002, 0, 0.998, 1 }));
}

TEST(CropFit, PixelSizesUnderTheCropAndQualityCeilings)
{
    // 1512 × 982 points at 2 pixels per point.
    const PixelSize base { 3024, 1964 };
    EXPECT_EQ(CropFit::fullFrameSize(1512, 982, 2, 0), base);
    EXPECT_EQ(CropFit::fullFrameSize(1512, 982, 2, 1920), (PixelSize { 1920, 1246 }));
    EXPECT_EQ(CropFit::fullFrameSize(1512, 982, 2, 1280), (PixelSize { 1280, 830 }));
    EXPECT_EQ(CropFit::fullFrameSize(1920, 1080, 1, 1280), (PixelSize { 1280, 720 }));
    EXPECT_EQ(
        CropFit::fullFrameSize(1920.9, 1080.9, 0.5, 0), (PixelSize { 1920, 1080 })); // scale raised to 1
    EXPECT_EQ(CropFit::fullFrameSize(0, 1080, 1, 0), std::nullopt);
    EXPECT_EQ(CropFit::fullFrameSize(notANumber, 1080, 1, 0), std::nullopt);

    const struct {
        CaptureRect crop;
        int cap;
        PixelSize expected;
    } crops[] = {
        { { 0.25, 0.25, 0.5, 0.5 }, 1920, { 1512, 982 } },
        { { 0.1, 0.1, 0.8, 0.8 }, 1920, { 1920, 1246 } },
        { { 0.1, 0.1, 0.8, 0.8 }, CropFit::cropCap(1280, 1920), { 1280, 830 } },
        { { 0.1, 0.1, 0.8, 0.8 }, CropFit::cropCap(2560, 1920), { 1920, 1246 } },
        { { 0.0005, 0, 0.9995, 1 }, 1920, base }, // counts as the full frame
        { { 0, 0, 0.0005, 0.0005 }, 1920, { 2, 2 } },
    };
    for (const auto& c : crops)
        EXPECT_EQ(CropFit::cropPixelSize(c.crop, 1512, 982, 2, base, c.cap), c.expected) << c.crop.width;
    EXPECT_EQ(CropFit::cropPixelSize({ 0, 0, 0.5, 0.5 }, 0, 982, 2, base, 1920), std::nullopt);
    EXPECT_EQ(
        CropFit::sourceRect({ 0.25, 0.25, 0.5, 0.5 }, 1512, 982), (CaptureRect { 378, 245.5, 756, 491 }));
    for (double bad : { notANumber, inf, -inf, 1e300 })
        EXPECT_EQ(CropFit::evenEdge(bad) % 2, 0) << bad;
    EXPECT_EQ(CropFit::evenEdge(2.4), 2);
    EXPECT_EQ(CropFit::evenEdge(1246.98), 1246);
}

TEST(CropFit, FitIsExplicitNativeOrOnlyReported)
{
    EXPECT_EQ(CropFit::currentFit(1280, 3, {}, 3024), (CaptureResolution::Fit { 1280, "explicit 1280" }));
    EXPECT_EQ(CropFit::currentFit(0, std::nullopt, { 1000 }, 3024), (CaptureResolution::Fit { 0, "native" }));
    const auto reported = CropFit::currentFit(0, 1, { 1600 }, 3024);
    EXPECT_EQ(reported.maxDim, 0);
    EXPECT_EQ(reported.reason,
        "native (fit off; would be fit 1920 (largest viewer shows 1600 px; 1 of 1 reported))");
    const std::pair<const char*, const char*> tags[] = { { "fit 2560 (x)", "2560" },
        { "native (fit off; would be fit 1920)", "native" }, { "", "native" },
        { "congestion cap 1280 over x", "congested" }, { "explicit 1920", "explicit" }, { "fit x", "" } };
    for (const auto& [reason, tag] : tags)
        EXPECT_EQ(CropFit::fitTag(reason), tag) << reason;
}

TEST(RequestedInForce, NewestRequestWinsWhateverOrderTheCompletionsComeIn)
{
    RequestedInForce<CaptureRect> crops;
    const auto first = crops.request({ 0, 0, 0.5, 0.5 });
    const auto second = crops.request({ 0.5, 0.5, 0.5, 0.5 });
    EXPECT_FALSE(crops.isNewest(first)); // a serialised applier skips the superseded update
    EXPECT_FALSE(crops.inForce()); // nothing is in force before the platform accepts
    EXPECT_TRUE(crops.accept(second));
    EXPECT_FALSE(crops.accept(first)); // a late older completion does not win
    EXPECT_EQ(crops.inForce(), (CaptureRect { 0.5, 0.5, 0.5, 0.5 }));

    const auto refused = crops.request({ 0.1, 0.1, 0.2, 0.2 });
    crops.refuse(refused);
    EXPECT_EQ(crops.requested(), (CaptureRect { 0.1, 0.1, 0.2, 0.2 }));
    EXPECT_EQ(crops.inForce(), (CaptureRect { 0.5, 0.5, 0.5, 0.5 })); // a refused update changes nothing
    EXPECT_FALSE(crops.accept(refused));
}

TEST(CropEchoLatch, FirstTriggerTakesTheNewestEchoAndVersionsCarryOver)
{
    CropEchoLatch latch;
    const PolicyTime t0 {};
    latch.set({ { 0, 0, 0.5, 0.5 }, 100, 100, 3, t0 });
    latch.set({ { 0, 0, 0.4, 0.4 }, 80, 80, 4, t0 }); // replaces the one not yet sent
    const auto echo = latch.take();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->v, 4);
    EXPECT_FALSE(latch.take()); // the backstop finds nothing
    EXPECT_EQ(CropEchoLatch::frameLine(*echo, addSeconds(t0, 0.04)),
        "crop echo on frame: +40ms after the capture stream's reconfiguration → 80x80 px");

    int lastV = 0;
    EXPECT_EQ(cropVersionToEcho(lastV, 7), 7);
    EXPECT_EQ(cropVersionToEcho(lastV, 0), 7);
    EXPECT_EQ(cropAppliedLine({ 0.25, 0.25, 0.5, 0.5 }, false, { 1512, 982 }, 12.4),
        "crop applied: x=0.250 y=0.250 w=0.500 h=0.500 → 1512x982 px (capture stream reconfigured in 12ms)");
}
