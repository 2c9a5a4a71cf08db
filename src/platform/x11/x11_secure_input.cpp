#include "platform/secure_input.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

namespace kovra::platform {
namespace {

// The topmost mapped override-redirect child of the root (a locker's cover, a menu), or none.
std::optional<xcb_window_t> topOverrideRedirect(x11::XcbConnection& conn)
{
    xcb_connection_t* c = conn.get();
    auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        auto attributes = x11::takeReply(xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            return children[i];
    }
    return std::nullopt;
}

} // namespace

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

std::optional<bool> SecureInput::passwordPromptHoldsKeyboard(const std::string& display)
{
    const auto grabbed = keyboardGrabbedElsewhere(display);
    if (!grabbed || !*grabbed)
        return grabbed;
    auto connection = x11::XcbConnection::open(display);
    if (!connection || connection->hasError())
        return std::nullopt;
    xcb_connection_t* c = connection->get();
    std::vector<GrabCandidate> candidates;
    if (auto focus = x11::takeReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)))
        if (auto found = x11::windowClassOf(*connection, focus->focus))
            candidates.push_back(std::move(*found));
    if (const auto top = topOverrideRedirect(*connection))
        if (auto found = x11::windowClassOf(*connection, *top))
            candidates.push_back(std::move(*found));
    return passwordPrompt(candidates);
}

} // namespace kovra::platform
