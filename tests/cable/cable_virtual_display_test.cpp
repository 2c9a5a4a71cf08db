// The cable virtual display where none can be made (X11), and the description it would give.
#include "cable/cable_virtual_display.h"

#include <gtest/gtest.h>

TEST(CableVirtualDisplay, X11MakesNoneAndSaysWhy)
{
    EXPECT_EQ(kovra_cable_vd_available(), 0);
    kovra::cable::CableVirtualDisplay vd;
    EXPECT_FALSE(vd.create(1920, 1080, 60, false, "Kovra Cable"));
    EXPECT_EQ(vd.lastRefusal(), "the private virtual display classes are not in this OS");
    EXPECT_EQ(vd.displayID(), 0u);
    EXPECT_FALSE(vd.settle(0));
    // The description a system that can make one gets.
    const auto hi = kovra::cable::CableVirtualDisplay::Descriptor::of(3841, 2161, true);
    EXPECT_EQ(hi.modeWide, 1920);
    EXPECT_EQ(hi.modeHigh, 1080);
    EXPECT_EQ(hi.cap, 3841u);
    EXPECT_NEAR(hi.widthMm, 384.1, 1e-9);
    EXPECT_NEAR(hi.heightMm, 216.1, 1e-9);
    const auto one = kovra::cable::CableVirtualDisplay::Descriptor::of(1920, 1080, false);
    EXPECT_NEAR(one.widthMm, 443.35, 0.01);
    EXPECT_NEAR(one.heightMm, 249.38, 0.01);
    EXPECT_EQ((kovra::cable::CableVirtualDisplay::Report { 3, 1920, 1080, 1920, 1080, 59.94 }.text()),
        "display 3: 1920x1080 px, 1920x1080 pt, 59.94 Hz");
}
