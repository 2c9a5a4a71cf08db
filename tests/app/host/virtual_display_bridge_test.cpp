// The substitute-screen bridge over the simulated displays: sizes and notes, serials, the ceiling.
#include "app/host/virtual_display_bridge.h"
#include "platform/virtual_displays.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge = kovra::VirtualDisplayBridge;

namespace {

struct BridgeFixture : ::testing::Test {
    std::shared_ptr<kovra::platform::SimVirtualDisplays> displays
        = std::make_shared<kovra::platform::SimVirtualDisplays>();
    void SetUp() override { bridge::useBackend(displays); }
    void TearDown() override { bridge::useBackend(nullptr); }
    static std::string note() { return kovra_virtual_display_last_note(); }
};

TEST_F(BridgeFixture, CreateReadsItsDefaultsAndDescribesTheDensity)
{
    EXPECT_EQ(kovra_virtual_display_create(0, 1080, 60, 100, false), 0u);
    const std::uint32_t id = kovra_virtual_display_create(3840, 2160, 0, 0, true);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(displays->displays().back().second.hz, 60);
    EXPECT_DOUBLE_EQ(bridge::lastDescriptor().widthMm, 487.68);
    EXPECT_DOUBLE_EQ(bridge::lastDescriptor().heightMm, 274.32);
    EXPECT_EQ(bridge::lastDescriptor().productID, 0x1234u);
    EXPECT_EQ(
        note().rfind("hiDPI 3840x2160: mode stated as 1920x1080, display reports 3840x2160 pixels", 0), 0u)
        << note();
    std::uint32_t w = 0, h = 0;
    kovra_virtual_display_actual_points(&w, &h);
    EXPECT_EQ(w, 1920u);
    // A zero size leaves the live display alone.
    EXPECT_EQ(kovra_virtual_display_create(1280, 0, 60, 100, false), 0u);
    EXPECT_EQ(kovra_virtual_display_current(), id);
}

TEST_F(BridgeFixture, OrdinaryDisplaysGetOwnSerialsAndThePermanentOneTheFixedOne)
{
    kovra_virtual_display_create(1280, 800, 60, 100, false);
    const auto first = bridge::lastDescriptor().serial;
    kovra_virtual_display_create(1280, 800, 60, 100, false);
    EXPECT_NE(bridge::lastDescriptor().serial, first);
    ASSERT_NE(kovra_virtual_display_create_permanent(1280, 800, 60, 100, false, 7680), 0u);
    EXPECT_EQ(bridge::lastDescriptor().serial, 0x4B4F5652u);
    EXPECT_EQ(bridge::lastDescriptor().productID, 0x1235u);
    EXPECT_EQ(bridge::lastDescriptor().name, "Kovra Display");
    EXPECT_EQ(kovra_virtual_display_ceiling(), 7680u);
}

TEST_F(BridgeFixture, ResizeStaysWithinTheCeilingAndDestroyReportsWhatItDid)
{
    EXPECT_EQ(kovra_virtual_display_resize(800, 600, 60, false), 0u);
    EXPECT_EQ(note(), "resize asked for 800x600 but no display exists in this process");
    const std::uint32_t id = kovra_virtual_display_create(1920, 1080, 60, 100, false);
    EXPECT_EQ(kovra_virtual_display_resize(1920, 1920, 60, false), id) << "exactly the ceiling";
    EXPECT_EQ(kovra_virtual_display_resize(1921, 1080, 60, false), 0u);
    EXPECT_NE(note().find("1920-pixel ceiling"), std::string::npos) << note();
    EXPECT_EQ(kovra_virtual_display_resize(1001, 701, 60, true), id);
    std::uint32_t w = 0, h = 0;
    kovra_virtual_display_actual_pixels(&w, &h);
    EXPECT_EQ(w, 1000u) << "an odd side with HiDPI lands on the even one below";
    kovra_virtual_display_destroy();
    EXPECT_TRUE(kovra_virtual_display_destroy_succeeded());
    EXPECT_EQ(kovra_virtual_display_ceiling(), 0u);
    EXPECT_TRUE(displays->displays().empty());
    kovra_virtual_display_destroy();
    EXPECT_TRUE(kovra_virtual_display_destroy_succeeded());
    EXPECT_EQ(std::string(kovra_virtual_display_last_destroy_note()),
        "nothing to tear down: no virtual display in this process");
}

} // namespace
