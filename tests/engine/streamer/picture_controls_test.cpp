#include "engine/streamer/picture_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kovra;
using Fit = CaptureResolution::Fit;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A streamer's controls on a 1512 × 982-point display at 2 pixels per point.
PictureControls retina()
{
    PictureControls controls;
    controls.setDisplay(1512, 982, 2);
    controls.resetCropGeometry(1512, 982, { 3024, 1964 });
    return controls;
}

} // namespace

TEST(ViewerRequests, NonFiniteNumbersAreRefusedAndTheRestBounded)
{
    const std::pair<double, std::optional<int>> rates[]
        = { { notANumber, std::nullopt }, { inf, std::nullopt }, { -inf, std::nullopt }, { 0, 0 }, { -4, 1 },
              { 0.4, 1 }, { 30.6, 31 }, { 1e300, 120 }, { 121, 120 } };
    for (const auto& [in, out] : rates)
        EXPECT_EQ(ViewerRequests::frameRate(in), out) << in;

    EXPECT_EQ(ViewerRequests::viewSizeEdge(1512, 982, 0.5, 0), 1512); // zoom below 1 counts as 1
    EXPECT_EQ(ViewerRequests::viewSizeEdge(1000, 500, 1.25, 0), 1250);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(1000, 500, 1.0001, 0), 1001); // rounded up
    EXPECT_EQ(ViewerRequests::viewSizeEdge(1000, 500, 1e300, 3024), 3024);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(1000, 500, std::nullopt, 0), 1000);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(1000, 500, notANumber, 0), std::nullopt);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(inf, 500, 1, 0), std::nullopt);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(0, 500, 1, 0), std::nullopt);
    EXPECT_EQ(ViewerRequests::viewSizeEdge(std::nullopt, 500, 1, 0), std::nullopt);
    EXPECT_EQ(ViewerRequests::longEdge(notANumber, 0), std::nullopt);
    EXPECT_EQ(ViewerRequests::longEdge(-3, 0), 0);
    EXPECT_EQ(ViewerRequests::longEdge(1e18, 0), ViewerRequests::maxEdge);
    EXPECT_EQ(ViewerRequests::longEdge(1920, 3024), 1920);
}

TEST(PictureControls, QualityUnderTheCongestionCeiling)
{
    auto controls = retina();
    auto first = controls.setQuality(1920, 0, { 1920, "explicit 1920" });
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.baseOutputSize, (PixelSize { 1920, 1246 }));
    EXPECT_EQ(first.line, "quality: maxDim=1920 cropLongEdge=1920 → base 1920x1246 [explicit 1920]");
    EXPECT_FALSE(controls.setQuality(1920, 0, { 1920, "explicit 1920" }).changed); // same again: nothing

    const auto ceiling = controls.setCongestionCeiling({ 1280, std::nullopt });
    EXPECT_TRUE(ceiling.changed);
    EXPECT_EQ(ceiling.requestedMaxDim, 1920);
    const auto capped = controls.setQuality(ceiling.requestedMaxDim, 0, { 1920, "explicit 1920" });
    EXPECT_EQ(controls.maxDimension(), 1280);
    EXPECT_EQ(controls.fitReason(), "congestion cap 1280 over explicit 1920");
    EXPECT_EQ(controls.fitTag(), "congested");
    EXPECT_EQ(capped.baseOutputSize, (PixelSize { 1280, 830 }));
    EXPECT_EQ(controls.cropCap(), 1280);

    PictureControls noDisplay;
    const auto early = noDisplay.setQuality(1280, 0, { 1280, "explicit 1280" });
    EXPECT_TRUE(early.changed);
    EXPECT_FALSE(early.baseOutputSize); // no display yet: nothing computed, nothing logged
    EXPECT_EQ(noDisplay.maxDimension(), 1280);
}

TEST(PictureControls, RefitLeavesExplicitSizesAloneAndSizesSchedulePerChange)
{
    auto controls = retina();
    EXPECT_TRUE(controls.noteViewerSize("v1", 1600));
    EXPECT_FALSE(controls.noteViewerSize("v1", 1600)); // the same size keeps a pending refit
    EXPECT_TRUE(controls.noteViewerSize("v1", 1700));
    EXPECT_FALSE(controls.noteViewerSize("", 1700));
    EXPECT_FALSE(controls.noteViewerSize("v2", 0));

    const Fit native { 0, "native (fit off; would be fit 1920 (…))" };
    EXPECT_EQ(controls.refit("viewer v1 shows 1700 px", native), std::nullopt); // already native
    EXPECT_EQ(controls.fitReason(), native.reason);
    controls.setCongestionCeiling({ 960, 15 });
    EXPECT_EQ(
        controls.refit("r", native), std::optional<std::string>("quality: refit on r → " + native.reason));
    controls.setQuality(1280, 0, { 1280, "explicit 1280" });
    EXPECT_EQ(controls.refit("r", native), std::nullopt); // explicit request stays
}

TEST(PictureControls, OwnersOfCropAndPointerAndLeavingViewers)
{
    auto controls = retina();
    const auto crop = controls.noteCropRequest(NormalizedRect { 0.5, 0.5, 0.8, 0.8 }, "v1");
    EXPECT_FALSE(crop.isFull);
    EXPECT_NEAR(crop.rect.x, 0.2, 1e-12);
    EXPECT_DOUBLE_EQ(crop.rect.width, 0.8);
    EXPECT_EQ(controls.appliedCrop(), CropFit::unitRect()); // only the platform's acceptance applies it
    EXPECT_TRUE(controls.companyNeedsFullFrame());
    const auto hide = controls.setShowsCursor(false, "v1");
    EXPECT_TRUE(hide.apply);
    EXPECT_EQ(hide.line, "showsCursor → false (hidden by v1)");
    controls.noteViewerSize("v1", 1000);
    controls.viewerSeatMoved("v1", "v1b");
    EXPECT_EQ(controls.cropOwner(), "v1b");
    EXPECT_TRUE(controls.viewerNeedValues().empty());

    EXPECT_FALSE(controls.viewerLeft("other").resetCrop);
    const auto left = controls.viewerLeft("v1b");
    EXPECT_TRUE(left.resetCrop);
    EXPECT_TRUE(left.restorePointer);
    EXPECT_EQ(left.lines,
        (std::vector<std::string> { "cursor owner v1b left → restoring the host pointer",
            "crop owner v1b left → restoring full frame" }));

    // A pointer owner that left while the pointer was shown only loses ownership.
    controls.setShowsCursor(false, "v2");
    controls.setShowsCursor(true, std::nullopt);
    controls.setShowsCursor(true, std::nullopt);
    EXPECT_FALSE(controls.viewerLeft("v2").restorePointer);

    PictureControls fresh = retina();
    EXPECT_FALSE(fresh.companyNeedsFullFrame());
    EXPECT_FALSE(fresh.noteCropRequest(std::nullopt, "v1").rect.width < 1);
    EXPECT_FALSE(fresh.cropOwner());
}

TEST(PictureControls, FrameRateRequestsWithdrawalsAndCeilings)
{
    auto controls = retina();
    auto r = controls.setFPS(120);
    EXPECT_EQ(r.rate, 60);
    EXPECT_EQ(r.line, "fps: requested=120 applied=60 → capturing at 60 fps (unchanged)");
    EXPECT_FALSE(r.changed);
    r = controls.setFPS(24);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(controls.rate().requested, 24);

    const auto ceiling = controls.setCongestionCeiling({ 960, 15 });
    EXPECT_TRUE(ceiling.rateMoved);
    EXPECT_EQ(controls.maxFPS(), 15);
    r = controls.setFPS(0); // withdrawn: back to the configured rate, still under the ceiling
    EXPECT_EQ(r.line, "fps: requested=0 applied=configured → capturing at 15 fps (unchanged)");
    const auto lifted = controls.setCongestionCeiling({});
    EXPECT_TRUE(lifted.rateMoved);
    EXPECT_EQ(controls.maxFPS(), 60);
    EXPECT_FALSE(controls.setCongestionCeiling({}).changed);
    EXPECT_EQ(controls.setFPS(-5).rate, 1);
}
