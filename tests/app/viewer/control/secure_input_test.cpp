// The secure-input check on a private X server: free, grabbed by another client, and unknown; a
// grab counts as a password prompt only when a locker's or a password dialog's window shows.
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
    // Held, but by nothing that shows as a prompt (a menu of some app, say): no password prompt.
    EXPECT_EQ(platform::SecureInput::passwordPromptHoldsKeyboard(xvfb.display()), false);
    EXPECT_FALSE(platform::SecureInput::enabled(xvfb.display()));
    xcb_disconnect(prompt);
    EXPECT_FALSE(platform::SecureInput::enabled(xvfb.display()));

    // No display to ask: unknown, which counts as on.
    EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(":4093"), std::nullopt);
    EXPECT_TRUE(platform::SecureInput::enabled(":4093"));
}

// One client maps an override-redirect window of `wmClass` ("instance\0Class\0") over the screen
// and grabs the keyboard, as a screen locker or a menu does.
struct GrabbingClient {
    xcb_connection_t* c = nullptr;
    GrabbingClient(const std::string& display, const std::string& wmClass, bool focus)
    {
        c = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const uint32_t values[] = { 1 };
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
            uint32_t(wmClass.size()), wmClass.data());
        xcb_map_window(c, window);
        if (focus)
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_grab_keyboard_reply(c,
            xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
    }
    ~GrabbingClient() { xcb_disconnect(c); }
};

// The host's own tray panel or menu holds the keyboard: no password prompt. A screen locker or a
// polkit dialog does: one.
TEST(SecureInputX11, OnlyALockerOrAPasswordDialogCountsAsAPasswordPrompt)
{
    test::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    struct Case {
        const char* what;
        std::string wmClass;
        bool focus;
        bool prompt;
    };
    const Case cases[] = {
        { "this app's tray panel", std::string("kovra-desktop\0kovra-desktop\0", 28), true, false },
        { "another app's menu", std::string("firefox\0Firefox\0", 16), false, false },
        { "i3lock's cover", std::string("i3lock\0i3lock\0", 14), false, true },
        { "a polkit agent's dialog",
            std::string("polkit-gnome-authentication-agent-1\0Polkit-gnome-authentication-agent-1\0", 72), true,
            true },
        { "pinentry", std::string("pinentry-gtk-2\0Pinentry-gtk-2\0", 30), true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GrabbingClient holder(xvfb.display(), c.wmClass, c.focus);
        EXPECT_EQ(platform::SecureInput::keyboardGrabbedElsewhere(xvfb.display()), true);
        EXPECT_EQ(platform::SecureInput::passwordPromptHoldsKeyboard(xvfb.display()), c.prompt);
    }
    EXPECT_EQ(platform::SecureInput::passwordPromptHoldsKeyboard(xvfb.display()), false) << "all let go";
}

TEST(SecureInput, LockersAndPasswordDialogsByNameTable)
{
    using C = platform::GrabCandidate;
    EXPECT_TRUE(platform::SecureInput::passwordPrompt({ C { "", "", "xscreensaver" } }));
    EXPECT_TRUE(platform::SecureInput::passwordPrompt({ C { "", "", "polkit-gnome-au" } })); // cut by /proc
    EXPECT_TRUE(platform::SecureInput::passwordPrompt({ C { "gcr-prompter", "Gcr-prompter", "" } }));
    EXPECT_TRUE(platform::SecureInput::passwordPrompt({ C { "", "", "lxqt-openssh-as" }, C { "ssh-askpass", "", "" } }));
    EXPECT_FALSE(platform::SecureInput::passwordPrompt({ C { "kovra-desktop", "kovra-desktop", "kovra-desktop" } }));
    EXPECT_FALSE(platform::SecureInput::passwordPrompt({ C { "xterm", "XTerm", "xterm" } }));
    EXPECT_FALSE(platform::SecureInput::passwordPrompt({}));
}

} // namespace
} // namespace kovra
