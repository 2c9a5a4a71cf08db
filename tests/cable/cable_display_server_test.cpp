// The display shape a cable offer carries, read from the X server as the host's display facility
// reads it: each output's own refresh rate on Xorg with the dummy driver (one output at 60 Hz, one
// at a 75 Hz mode made for the test), and 120 where the server gives its mode no timings (Xvfb).
#include "cable/cable_display_server.h"
#include "platform/displays.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <xcb/xcb.h>

using kovra::cable::CableDisplayServer;
using kovra::platform::DisplaysBackend;

namespace {

// The display id of an output's monitor: the atom of the output's name (made here if the server
// has not listed its monitors yet; it makes the same atom when it does).
uint32_t displayNamed(const std::string& server, const std::string& name)
{
    xcb_connection_t* c = xcb_connect(server.c_str(), nullptr);
    uint32_t atom = 0;
    if (!xcb_connection_has_error(c)) {
        if (auto* reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr)) {
            atom = reply->atom;
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return atom;
}

} // namespace

TEST(CableDisplayServerShape, OffersEachOutputsOwnRefreshRate)
{
    kovra::test::XorgDummyServer xorg;
    std::printf("[ where    ] the shape runs on %s\n", xorg.where().c_str());
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    const std::string env = "DISPLAY=" + xorg.display() + " ";
    ASSERT_EQ(std::system((env
                  + "xrandr --newmode 1024x768_75 78.75 1024 1040 1136 1312 768 769 772 800 +hsync +vsync"
                    " >/dev/null 2>&1")
                              .c_str()),
        0);
    ASSERT_TRUE(xorg.addOutput("DUMMY1", "1024x768_75", "DUMMY0"));
    auto displays = kovra::platform::makeDisplays(DisplaysBackend::x11, xorg.display());
    ASSERT_TRUE(displays);
    struct Case {
        const char* output;
        CableDisplayServer::Shape expected;
    };
    const Case cases[] = {
        { "DUMMY0", { 1440, 900, 60 } }, // 106.47 MHz over 1904 x 932: 60.0 Hz
        { "DUMMY1", { 1024, 768, 75 } }, // 78.75 MHz over 1312 x 800: 75.03 Hz
    };
    for (const auto& c : cases) {
        const uint32_t id = displayNamed(xorg.display(), c.output);
        ASSERT_NE(id, 0u) << c.output;
        EXPECT_EQ(CableDisplayServer::shape(displays.get(), id), c.expected) << c.output;
    }
}

TEST(CableDisplayServerShape, AModeWithoutTimingsOffers120)
{
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    auto displays = kovra::platform::makeDisplays(DisplaysBackend::x11, xvfb.display());
    ASSERT_TRUE(displays);
    const auto mode = displays->currentMode(displays->mainDisplayId());
    ASSERT_TRUE(mode);

    EXPECT_EQ(mode->refreshRate, 0);
    EXPECT_EQ(CableDisplayServer::shape(displays.get(), displays->mainDisplayId()),
        (CableDisplayServer::Shape { 640, 480, 120 }));
}

TEST(CableDisplayServerShape, ReportedRatesRoundIntoTheOfferedRange)
{
    struct Case {
        double reported;
        int offered;
    };
    const Case cases[] = { { 59.94, 60 }, { 119.6, 120 }, { 23.5, 24 }, { 23.4, 120 }, { 0, 120 },
        { 144, 120 }, { 75.03, 75 }, { NAN, 120 } };
    for (const auto& c : cases)
        EXPECT_EQ(CableDisplayServer::offeredHz(c.reported), c.offered) << c.reported;
}
