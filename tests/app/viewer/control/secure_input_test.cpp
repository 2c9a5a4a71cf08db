// The secure-input check on a private X server: free, grabbed by another client, and unknown.
#include "platform/secure_input.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <xcb/xcb.h>

namespace kovra {
namespace {

TEST(SecureInputX11, AnotherClientsKeyboardGrabCountsAsSecure)
{
    test::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(xvfb.display()), false);
    EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(xvfb.display()), false) << "our probe let go";

    // A password prompt: another client holds the keyboard.
    xcb_connection_t* prompt = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(prompt), 0);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(prompt)).data;
    auto* grab = xcb_grab_keyboard_reply(prompt,
        xcb_grab_keyboard(
            prompt, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    free(grab);
    EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(xvfb.display()), true);
    EXPECT_TRUE(platform::SecureInput::enabled(xvfb.display()));
    xcb_disconnect(prompt);
    EXPECT_FALSE(platform::SecureInput::enabled(xvfb.display()));

    // No display to ask: unknown, which counts as on.
    EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(":4093"), std::nullopt);
    EXPECT_TRUE(platform::SecureInput::enabled(":4093"));
}

} // namespace
} // namespace kovra
