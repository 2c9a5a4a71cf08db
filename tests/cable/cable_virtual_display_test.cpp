// The cable virtual display on X servers: on Xorg with the dummy driver (room to widen its screen)
// a display of the asked size comes up, settles and is listed with the cable's numbers beside the
// real output, a second one replaces it, a size the server cannot hold is refused with its
// reason and leaves the display up, and destroy takes it away; an Xvfb without room makes none
// and says why; the description a made display gets.
#include "cable/cable_virtual_display.h"
#include "platform/displays.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <algorithm>

using kovra::cable::CableVirtualDisplay;

namespace {

std::vector<uint32_t> listed(const std::string& server)
{
    return kovra::platform::makeDisplays(kovra::platform::DisplaysBackend::x11, server)->activeDisplays();
}

} // namespace

TEST(CableVirtualDisplay, AServerWithRoomMakesListsReplacesAndTakesItDown)
{
    kovra::test::XorgDummyServer xorg;
    std::printf("[ where    ] the cable display runs on %s\n", xorg.where().c_str());
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    ASSERT_TRUE(CableVirtualDisplay::available(xorg.display()));
    const auto before = listed(xorg.display());
    ASSERT_EQ(before.size(), 1u);

    CableVirtualDisplay vd(xorg.display());
    EXPECT_FALSE(vd.settle(1)) << "no display yet";
    const auto report = vd.create(1920, 1080, 60, false, "Kovra Cable");
    ASSERT_TRUE(report) << vd.lastRefusal();
    EXPECT_NE(vd.displayID(), 0u);
    EXPECT_EQ(report->text(),
        "display " + std::to_string(vd.displayID()) + ": 1920x1080 px, 1920x1080 pt, 60.00 Hz");
    const auto now = listed(xorg.display());
    EXPECT_NE(std::find(now.begin(), now.end(), vd.displayID()), now.end());
    const std::string online = CableVirtualDisplay::onlineDisplays(xorg.display());
    EXPECT_EQ(online,
        "[" + std::to_string(before.front())
            + ": 1440x900 px 1440x900 pt 59.99905326937642 Hz vendor 0 model 0 active 1 main 1] ["
            + std::to_string(vd.displayID())
            + ": 1920x1080 px 1920x1080 pt 0.0 Hz vendor eeee model 1235 active 1 main 0]")
        << "the real output's rate as its timings give it (106.47 MHz over 1904 x 932); the monitor has none";
    EXPECT_TRUE(vd.settle(0) == std::nullopt) << "a zero wait reads nothing";
    ASSERT_TRUE(vd.settle(2));

    const uint32_t first = vd.displayID();
    const auto second = vd.create(1280, 720, 30, true, "Kovra Cable");
    ASSERT_TRUE(second) << vd.lastRefusal();
    EXPECT_NE(vd.displayID(), first);
    EXPECT_EQ(
        second->text(), "display " + std::to_string(vd.displayID()) + ": 1280x720 px, 1280x720 pt, 30.00 Hz");
    auto shown = listed(xorg.display());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), first), shown.end()) << "the first display stayed";
    EXPECT_EQ(shown.size(), 2u);

    const uint32_t kept = vd.displayID();
    EXPECT_FALSE(vd.create(40000, 100, 60, false, "Kovra Cable"));
    EXPECT_EQ(vd.lastRefusal(),
        "CGVirtualDisplay(descriptor:) returned nil (cap 40000, main display "
            + std::to_string(before.front()) + ", session "
            + (std::getenv("XDG_SESSION_ID") && *std::getenv("XDG_SESSION_ID") ? "present" : "none") + ")");
    EXPECT_EQ(vd.displayID(), kept) << "a refused ask leaves the display";

    vd.destroy();
    EXPECT_EQ(vd.displayID(), 0u);
    EXPECT_EQ(listed(xorg.display()), before);
    EXPECT_FALSE(vd.settle(1));
}

TEST(CableVirtualDisplay, AServerWithoutRoomMakesNoneAndSaysWhy)
{
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    EXPECT_FALSE(CableVirtualDisplay::available(xvfb.display()));
    CableVirtualDisplay vd(xvfb.display());
    EXPECT_FALSE(vd.create(1920, 1080, 60, false, "Kovra Cable"));
    EXPECT_EQ(vd.lastRefusal(), "the private virtual display classes are not in this OS");
    EXPECT_EQ(vd.displayID(), 0u);
    EXPECT_FALSE(vd.settle(0));
    EXPECT_EQ(listed(xvfb.display()).size(), 1u);
}

TEST(CableVirtualDisplay, TheDescriptionAndTheTexts)
{
    const auto hi = CableVirtualDisplay::Descriptor::of(3841, 2161, true);
    EXPECT_EQ(hi.modeWide, 1920);
    EXPECT_EQ(hi.modeHigh, 1080);
    EXPECT_EQ(hi.cap, 3841u);
    EXPECT_NEAR(hi.widthMm, 384.1, 1e-9);
    EXPECT_NEAR(hi.heightMm, 216.1, 1e-9);
    const auto one = CableVirtualDisplay::Descriptor::of(1920, 1080, false);
    EXPECT_NEAR(one.widthMm, 443.35, 0.01);
    EXPECT_NEAR(one.heightMm, 249.38, 0.01);
    EXPECT_EQ((CableVirtualDisplay::Report { 3, 1920, 1080, 1920, 1080, 59.94 }.text()),
        "display 3: 1920x1080 px, 1920x1080 pt, 59.94 Hz");
    const std::pair<double, const char*> rates[]
        = { { 60, "60.0" }, { 59.94, "59.94" }, { -1, "-1.0" }, { 75.0293, "75.0293" } };
    for (const auto& [hz, text] : rates)
        EXPECT_EQ(CableVirtualDisplay::rateText(hz), text);
}
