#include "platform/secure_input.h"
#include "platform/x11/xcb_connection.h"

namespace kovra::platform {

std::optional<bool> SecureInput::keyboardGrabbedElsewhere(const std::string& display)
{
    auto connection = x11::XcbConnection::open(display);
    if (!connection || connection->hasError())
        return std::nullopt;
    xcb_connection_t* c = connection->get();
    // Try to take the grab ourselves: AlreadyGrabbed means someone else holds it. A grab we get
    // is released at once.
    auto reply = x11::takeReply(xcb_grab_keyboard_reply(c,
        xcb_grab_keyboard(
            c, 0, connection->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    if (!reply)
        return std::nullopt;
    switch (reply->status) {
    case XCB_GRAB_STATUS_SUCCESS:
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return false;
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
    case XCB_GRAB_STATUS_FROZEN:
        return true;
    default:
        return std::nullopt; // not viewable, invalid time: cannot tell
    }
}

} // namespace kovra::platform
