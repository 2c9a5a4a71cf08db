// The host state on a real X display: the screen saver going on is heard as it happens (its
// notify event), and the reading that follows says "screensaver" from the X server's own state.
#include "engine/access/host_state_watch.h"
#include "platform/session_events.h"
#include "support/async_wait.h"
#include "support/xvfb_test_main.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace kovra {
namespace {

void forceScreenSaver(bool on)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_force_screen_saver(c, on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

TEST(HostStateOnX11, TheScreenSaverIsHeardAtOnceAndReadFromTheServer)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb";
    std::vector<std::string> heard;
    auto events = platform::createScreenSaverEvents();
    ASSERT_TRUE(events->start([&](const std::string& what) { heard.push_back(what); }));
    HostStateWatch::Services services;
    services.facts = [] { return platform::readSessionFacts(); };
    services.pollInterval = std::chrono::hours(1);
    services.events = [] { return platform::createScreenSaverEvents(); };
    HostStateWatch watch(services);
    std::vector<HostState> states;
    watch.addSink([&](HostState s) { states.push_back(s); });
    watch.start();
    forceScreenSaver(true);
    EXPECT_TRUE(test::pumpUntil([&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front(), "ScreenSaver");
    EXPECT_TRUE(test::pumpUntil([&] { return !states.empty() && states.back() == HostState::screensaver; }))
        << "without waiting for the hour-long poll";
    forceScreenSaver(false);
    EXPECT_TRUE(test::pumpUntil([&] { return states.back() != HostState::screensaver; }));
}

} // namespace
} // namespace kovra
