// The test X servers' display numbers across network namespaces: a server started inside one must
// not take the number of a server outside, so a client in a third (a host under `ip netns exec`)
// reaches the server its DISPLAY names. Before the numbers were claimed, -displayfd gave the inner
// server the outer one's number and its socket file, and the client met the inner server.
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sched.h>
#include <thread>
#include <utility>
#include <xcb/xcb.h>

namespace kovra {
namespace {

// The root window's size on `display`, asked from a network namespace of its own.
std::optional<std::pair<int, int>> sizeFromAnotherNamespace(const std::string& display)
{
    std::optional<std::pair<int, int>> size;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (!xcb_connection_has_error(c)) {
            const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            size = std::make_pair(int(s->width_in_pixels), int(s->height_in_pixels));
        }
        xcb_disconnect(c);
    }).join();
    return size;
}

TEST(DisplayClaim, AServerStartedInsideANetworkNamespaceTakesNoNumberOfOneOutside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    test::XvfbServer outside(320, 240);
    ASSERT_TRUE(outside.ok()) << "Xvfb did not start";
    std::unique_ptr<test::XvfbServer> inside;
    bool unshared = false;
    std::thread([&] {
        unshared = ::unshare(CLONE_NEWNET) == 0; // this thread only: the server starts in it
        if (unshared)
            inside = std::make_unique<test::XvfbServer>(640, 480);
    }).join();
    ASSERT_TRUE(unshared) << "no network namespace could be made";
    ASSERT_TRUE(inside && inside->ok()) << "Xvfb did not start inside the namespace";
    EXPECT_NE(inside->display(), outside.display());
    EXPECT_EQ(sizeFromAnotherNamespace(outside.display()), std::make_pair(320, 240));
    EXPECT_EQ(sizeFromAnotherNamespace(inside->display()), std::make_pair(640, 480));
}

} // namespace
} // namespace kovra
