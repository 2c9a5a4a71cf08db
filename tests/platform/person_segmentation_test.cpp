// Person segmentation (simulated backend): mask resolution per quality level, the scripted shape,
// failures and the record of requests.

#include "platform/person_segmentation.h"
#include "platform/sim/sim_person_segmentation.h"

#include <gtest/gtest.h>

using namespace kovra::platform;

TEST(PersonSegmentation, MaskSizeFollowsQualityAndNeverExceedsThePicture)
{
    SimPersonSegmentation sim;
    struct Case {
        int w, h;
        SegmentationQuality quality;
        int maskW, maskH;
    };
    const Case cases[] = {
        { 1920, 1080, SegmentationQuality::accurate, 1920, 1080 },
        { 1920, 1080, SegmentationQuality::balanced, 512, 288 },
        { 1920, 1080, SegmentationQuality::fast, 256, 144 },
        { 720, 1280, SegmentationQuality::fast, 144, 256 },
        { 200, 100, SegmentationQuality::fast, 200, 100 },
    };
    for (const auto& c : cases) {
        auto picture = PixelBuffer::create(c.w, c.h, PixelFormat::Bgra);
        ASSERT_TRUE(picture);
        const auto mask = sim.segment(*picture, c.quality);
        ASSERT_TRUE(mask);
        EXPECT_EQ(mask->width, c.maskW) << c.w << "x" << c.h;
        EXPECT_EQ(mask->height, c.maskH) << c.w << "x" << c.h;
        EXPECT_EQ(mask->alpha.size(), size_t(c.maskW) * size_t(c.maskH));
    }
    EXPECT_EQ(sim.requestedQualities().size(), std::size(cases));
    EXPECT_EQ(sim.completedCount(), int(std::size(cases)));
}

TEST(PersonSegmentation, DefaultShapeIsACentredPersonAndShapesCanBeScripted)
{
    SimPersonSegmentation sim;
    auto picture = PixelBuffer::create(64, 64, PixelFormat::Nv12Video);
    auto mask = sim.segment(*picture, SegmentationQuality::accurate);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->at(32, 32), 255);
    EXPECT_EQ(mask->at(0, 0), 0);
    EXPECT_EQ(mask->at(63, 32), 0);

    sim.setShape([](double u, double) { return uint8_t(u < 0.5 ? 255 : 0); });
    mask = sim.segment(*picture, SegmentationQuality::accurate);
    EXPECT_EQ(mask->at(0, 0), 255);
    EXPECT_EQ(mask->at(63, 0), 0);

    sim.setFailing(true);
    EXPECT_FALSE(sim.segment(*picture, SegmentationQuality::fast));
    sim.setFailing(false);
    EXPECT_TRUE(sim.segment(*picture, SegmentationQuality::fast));

    auto facility = makePersonSegmentation();
    ASSERT_TRUE(facility);
    EXPECT_EQ(facility->backendName(), "sim");
}
