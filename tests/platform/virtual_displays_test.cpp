// Virtual displays as RandR monitors on a private Xvfb: where a monitor goes and how wide the
// framebuffer becomes, the monitor as the Displays facility then lists it, and the framebuffer
// given back when it goes; a server without room keeps the sim; the program's own monitors read
// as its own by vendor, and what a run that died left goes at the next launch.
#include "platform/display_configuration.h"
#include "platform/displays.h"
#include "platform/virtual_displays.h"
#include "platform/x11/x11_virtual_displays.h"
#include "support/x_root_size.h"
#include "support/xvfb_room.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

using kovra::platform::RandrScreenPlan;
using Size = RandrScreenPlan::Size;

namespace {

TEST(RandrScreenPlanTest, PlacesAMonitorRightOfTheFramebufferWithinTheMaximum)
{
    struct Case {
        Size framebuffer, maximum, monitor;
        std::optional<RandrScreenPlan::Placement> expected;
    };
    const Case cases[] = {
        { { 1280, 720 }, { 4096, 4096 }, { 800, 600 }, RandrScreenPlan::Placement { 1280, 0, { 2080, 720 } } },
        { { 1280, 720 }, { 4096, 4096 }, { 1920, 1080 }, RandrScreenPlan::Placement { 1280, 0, { 3200, 1080 } } },
        { { 1280, 720 }, { 2080, 720 }, { 800, 600 }, RandrScreenPlan::Placement { 1280, 0, { 2080, 720 } } },
        { { 1280, 720 }, { 2079, 4096 }, { 800, 600 }, std::nullopt }, // one pixel too wide
        { { 1280, 720 }, { 4096, 1000 }, { 800, 1080 }, std::nullopt }, // too tall
        { { 1280, 720 }, { 1280, 720 }, { 800, 600 }, std::nullopt }, // no room at all
        { { 1280, 720 }, { 4096, 4096 }, { 0, 600 }, std::nullopt },
        { { 1280, 720 }, { 4096, 4096 }, { 800, -1 }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RandrScreenPlan::place(c.framebuffer, c.maximum, c.monitor), c.expected)
            << c.monitor.width << "x" << c.monitor.height << " max " << c.maximum.width;
}

TEST(RandrScreenPlanTest, ShrinksBackToTheFirstSizeOrAsFarAsTheMonitorsStillUpReach)
{
    EXPECT_EQ(RandrScreenPlan::shrunk({ 1280, 720 }, {}), (Size { 1280, 720 }));
    EXPECT_EQ(RandrScreenPlan::shrunk({ 1280, 720 }, { { { 2080, 0 }, { 640, 1080 } } }), (Size { 2720, 1080 }));
    EXPECT_EQ(RandrScreenPlan::shrunk({ 1280, 720 }, { { { 1280, 0 }, { 100, 100 } } }), (Size { 1380, 720 }));
}

Size rootSize(const std::string& display)
{
    const auto [w, h] = kovra::test::xRootSize(display);
    return { w, h };
}

TEST(X11VirtualDisplaysTest, AServerWithoutRoomKeepsTheSim)
{
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    EXPECT_EQ(kovra::platform::makeVirtualDisplays(kovra::platform::VirtualDisplaysBackend::x11, xvfb.display()),
        nullptr);
    auto chosen
        = kovra::platform::makeVirtualDisplays(kovra::platform::VirtualDisplaysBackend::automatic, xvfb.display());
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(std::dynamic_pointer_cast<kovra::platform::SimVirtualDisplays>(chosen));
}

TEST(X11VirtualDisplaysTest, MonitorsAreLaidBesideTheScreenAndTakenBackWithTheirRoom)
{
    kovra::test::XvfbServer xvfb(2560, 1440);
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(kovra::test::shrinkXvfb(xvfb.display(), 640, 480));
    ASSERT_EQ(rootSize(xvfb.display()), (Size { 640, 480 }));
    auto screens = kovra::platform::makeVirtualDisplays(kovra::platform::VirtualDisplaysBackend::x11, xvfb.display());
    ASSERT_TRUE(screens);
    auto displays = kovra::platform::makeDisplays(kovra::platform::DisplaysBackend::x11, xvfb.display());

    const auto first = screens->create({ 800, 600, false, 60, "Kovra Extra Screen" });
    ASSERT_TRUE(first);
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 1440, 600 }));
    EXPECT_EQ(displays->bounds(*first), (kovra::platform::CaptureRect { 640, 0, 800, 600 }));
    EXPECT_EQ(displays->activeDisplays().size(), 2u);
    EXPECT_EQ(screens->current(), first);

    // A second one goes right of the first, under a name of its own.
    const auto second = screens->create({ 1024, 768, true, 60, "Kovra Extra Screen" });
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(displays->bounds(*second), (kovra::platform::CaptureRect { 1440, 0, 1024, 768 }));
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 2464, 768 }));
    EXPECT_EQ(screens->current(), second);
    // Past the server's largest screen: refused, nothing changes.
    EXPECT_FALSE(screens->create({ 200, 200, false, 60, "Too Far" }));
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 2464, 768 }));

    // The first goes: the framebuffer still holds the second.
    screens->destroy(*first);
    EXPECT_FALSE(displays->bounds(*first));
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 2464, 768 }));
    screens->destroy(*second);
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 640, 480 }));
    EXPECT_EQ(displays->activeDisplays().size(), 1u);
    EXPECT_FALSE(screens->current());

    // What is still up when the facility goes is taken down with it.
    const auto left = screens->create({ 320, 240, false, 60, "Kovra Fit Screen" });
    ASSERT_TRUE(left);
    screens.reset();
    EXPECT_FALSE(displays->bounds(*left));
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 640, 480 }));
}

// The extra-screen refusal reads this: two monitors over one rectangle show one picture (a
// mirror); monitors side by side, as the program lays its own, do not.
TEST(X11VirtualDisplaysTest, TwoMonitorsOverOneRectangleAreAMirror)
{
    kovra::test::XvfbServer xvfb(2560, 1440);
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(kovra::test::shrinkXvfb(xvfb.display(), 640, 480));
    auto screens = kovra::platform::makeVirtualDisplays(kovra::platform::VirtualDisplaysBackend::x11, xvfb.display());
    ASSERT_TRUE(screens);
    EXPECT_FALSE(screens->hasHardwareMirror());
    ASSERT_TRUE(screens->create({ 800, 600, false, 60, "Kovra Extra Screen" }));
    EXPECT_FALSE(screens->hasHardwareMirror()) << "beside the screen is no mirror";
    ASSERT_TRUE(kovra::test::runXrandr(xvfb.display(), { "--setmonitor", "kovra-mirror", "640/169x480/127+0+0", "none" }));
    EXPECT_TRUE(screens->hasHardwareMirror());
}

uint32_t atomOn(const std::string& display, const char* name)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
    const uint32_t atom = reply ? reply->atom : 0;
    std::free(reply);
    xcb_disconnect(c);
    return atom;
}

// A monitor has no EDID: the ones this program makes read as its own (the cable's and the
// bridge's 0xEEEE, a teleport's 0x1AE5), another program's as nobody's. A run killed with its
// monitor up leaves it noted as ours; the next launch takes it down and gives its room back, while
// the monitors of a run still up stay.
TEST(X11VirtualDisplaysTest, OwnMonitorsReadAsOursAndWhatADeadRunLeftGoesAtLaunch)
{
    using kovra::platform::X11VirtualDisplays;
    kovra::test::XvfbServer xvfb(2560, 1440);
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(kovra::test::shrinkXvfb(xvfb.display(), 640, 480));
    auto config = kovra::platform::makeDisplayConfiguration(
        kovra::platform::DisplayConfigurationBackend::x11, xvfb.display());
    ASSERT_TRUE(config);
    auto screens = X11VirtualDisplays::open(xvfb.display());
    ASSERT_TRUE(screens);
    const auto cable = screens->create({ 400, 300, false, 60, "Kovra Cable" });
    const auto teleport = screens->create({ 400, 300, true, 60, "Kovra Teleport", 0x1AE5 });
    ASSERT_TRUE(cable && teleport);
    ASSERT_TRUE(kovra::test::runXrandr(xvfb.display(), { "--setmonitor", "another-program", "200/53x200/53+0+0", "none" }));
    EXPECT_EQ(config->vendor(*cable), 0xEEEEu);
    EXPECT_EQ(config->vendor(*teleport), 0x1AE5u);
    EXPECT_EQ(config->vendor(atomOn(xvfb.display(), "another-program")), 0u);
    EXPECT_EQ(config->vendor(atomOn(xvfb.display(), "screen")), 0u) << "Xvfb's output carries no EDID";

    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        auto theirs = X11VirtualDisplays::open(xvfb.display());
        ::_exit(theirs && theirs->create({ 320, 240, true, 60, "Kovra Teleport", 0x1AE5 }) ? (::raise(SIGKILL), 0) : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run could not make its monitor";
    const uint32_t left = atomOn(xvfb.display(), "Kovra Teleport 2");
    EXPECT_EQ(config->vendor(left), 0x1AE5u) << "what a dead run left is still the program's own";
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 1760, 480 }));

    EXPECT_EQ(X11VirtualDisplays::removeLeftovers(xvfb.display()),
        std::vector<std::string> {
            "displays: took down the screen \"Kovra Teleport 2\" that a run which ended left on the X screen" });
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 1440, 480 })) << "the live monitors keep their room";
    EXPECT_EQ(config->vendor(left), 0u);
    EXPECT_EQ(config->vendor(*teleport), 0x1AE5u);
    EXPECT_TRUE(X11VirtualDisplays::removeLeftovers(xvfb.display()).empty());

    screens->destroy(*cable);
    EXPECT_EQ(config->vendor(*cable), 0u) << "a monitor taken down is no longer noted";
    screens.reset();
    EXPECT_EQ(config->vendor(*teleport), 0u);
    EXPECT_EQ(rootSize(xvfb.display()), (Size { 640, 480 }));
}

} // namespace
