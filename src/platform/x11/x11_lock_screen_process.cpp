#include "platform/lock_screen_process.h"

#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <unistd.h>

namespace kovra::platform {

std::shared_ptr<PeerProcess> findLockScreenProcess(const std::string& display)
{
    auto conn = x11::XcbConnection::open(display);
    if (!conn)
        return nullptr;
    xcb_connection_t* c = conn->get();
    auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn->root()), nullptr));
    if (!tree)
        return nullptr;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const int width = conn->screen()->width_in_pixels;
    const int height = conn->screen()->height_in_pixels;
    // The root's children run bottom to top: the lock screen is the first from the top.
    for (int i = count - 1; i >= 0; --i) {
        const xcb_window_t window = children[i];
        auto attrs = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!attrs || !attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE
            || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        auto geom = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (!geom || geom->x > 0 || geom->y > 0 || geom->x + geom->width < width
            || geom->y + geom->height < height)
            continue;
        const int32_t pid = x11::processOwningWindow(*conn, window);
        if (pid <= 0 || pid == getpid())
            continue;
        return PeerProcess::ofPid(pid_t(pid));
    }
    return nullptr;
}

} // namespace kovra::platform
