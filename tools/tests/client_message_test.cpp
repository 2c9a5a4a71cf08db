// Client messages from a short-lived connection: the message is with its receiver (a window manager
// on the root window, or the window's own client) by the time the send returns, and a send the
// server refuses or cannot take says so.
#include "support/xvfb_server.h"
#include "x_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <xcb/xcb.h>

using kovra::glass::sendClientMessage;

namespace {

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The first client message already queued for `c` after one round trip (no waiting beyond it).
std::optional<xcb_client_message_event_t> queuedClientMessage(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::optional<xcb_client_message_event_t> found;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        if (!found && (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
            found = *reinterpret_cast<xcb_client_message_event_t*>(event);
        std::free(event);
    }
    return found;
}

} // namespace

TEST(ClientMessageTest, TheReceiverHasTheMessageWhenTheSendReturns)
{
    kovra::test::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok());
    xcb_connection_t* receiver = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(receiver), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(receiver)).data;
    // The receiver stands in for a window manager (redirects on the root) and owns a window.
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t* taken = xcb_request_check(
        receiver, xcb_change_window_attributes_checked(receiver, screen->root, XCB_CW_EVENT_MASK, &redirect));
    ASSERT_EQ(taken, nullptr);
    const xcb_window_t window = xcb_generate_id(receiver);
    xcb_create_window(receiver, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 64, 64, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t fullScreen = atomNamed(receiver, "_NET_WM_STATE_FULLSCREEN");
    const xcb_atom_t wmState = atomNamed(receiver, "_NET_WM_STATE");
    const xcb_atom_t protocols = atomNamed(receiver, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atomNamed(receiver, "WM_DELETE_WINDOW");

    struct Case {
        const char* what;
        bool toWindowManager;
        xcb_atom_t type, firstWord, secondWord;
    };
    const Case cases[] = {
        { "_NET_WM_STATE", true, wmState, 1, fullScreen },
        { "WM_PROTOCOLS", false, protocols, deleteWindow, 0 },
    };
    // Many in a row: one sent and dropped before the server read it would show as a miss.
    for (const Case& c : cases)
        for (int round = 0; round < 20; ++round) {
            const bool sent = c.toWindowManager ? sendClientMessage(xvfb.display(), window, c.what,
                                  { nullptr, "_NET_WM_STATE_FULLSCREEN" }, { 1, 0, 0, 2 }, true)
                                                : sendClientMessage(xvfb.display(), window, c.what,
                                                    { "WM_DELETE_WINDOW" }, { 0, XCB_CURRENT_TIME }, false);
            ASSERT_TRUE(sent) << c.what;
            const auto message = queuedClientMessage(receiver);
            ASSERT_TRUE(message) << c.what << " was not with its receiver in round " << round;
            EXPECT_EQ(message->window, window);
            EXPECT_EQ(message->type, c.type);
            EXPECT_EQ(message->data.data32[0], c.firstWord);
            EXPECT_EQ(message->data.data32[1], c.secondWord);
        }

    // A window that is gone: the server refuses the message and the sender says so.
    xcb_destroy_window(receiver, window);
    std::free(xcb_get_input_focus_reply(receiver, xcb_get_input_focus(receiver), nullptr));
    EXPECT_FALSE(
        sendClientMessage(xvfb.display(), window, "WM_PROTOCOLS", { "WM_DELETE_WINDOW" }, {}, false));
    xcb_disconnect(receiver);
    // No display there at all.
    EXPECT_FALSE(sendClientMessage(":4097", 1, "WM_PROTOCOLS", { "WM_DELETE_WINDOW" }, {}, false));
}
