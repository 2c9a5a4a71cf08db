#include "platform/lock_screen_process.h"
#include "platform/process_table.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <cstdlib>
#include <unistd.h>

namespace kovra::platform {

namespace {

// The number of an X display name ("host:N.S" → "N"); empty when it names none.
std::string displayNumber(const std::string& name)
{
    const auto colon = name.rfind(':');
    if (colon == std::string::npos)
        return {};
    const std::string rest = name.substr(colon + 1);
    return rest.substr(0, rest.find('.'));
}

// The locker xss-lock runs for this session: the child of an xss-lock of this user on `display`.
std::shared_ptr<PeerProcess> xssLockChild(const std::string& display)
{
    const std::string number = displayNumber(display);
    if (number.empty())
        return nullptr;
    for (const auto pid : ProcessTable::pidsNamed("xss-lock")) {
        if (ProcessTable::uid(pid) != uint32_t(getuid())
            || displayNumber(ProcessTable::environmentValue(pid, "DISPLAY").value_or("")) != number)
            continue;
        for (const auto child : ProcessTable::children(pid))
            if (auto held = PeerProcess::ofPid(pid_t(child)))
                return held;
    }
    return nullptr;
}

// The client of the topmost mapped override-redirect window that holds the screen's middle and
// spans most of it: a locker's. Lockers leave a pixel or so free on purpose (xsecurelock's window
// is 2 pixels short each way, so compositors do not take it for a full-screen game), so the
// window need not cover every pixel.
std::shared_ptr<PeerProcess> coveringWindowsClient(x11::XcbConnection& conn)
{
    xcb_connection_t* c = conn.get();
    auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
    if (!tree)
        return nullptr;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const int width = conn.screen()->width_in_pixels;
    const int height = conn.screen()->height_in_pixels;
    // The root's children run bottom to top: the lock screen is the first from the top.
    for (int i = count - 1; i >= 0; --i) {
        const xcb_window_t window = children[i];
        auto attrs = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!attrs || !attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE
            || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        auto geom = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (!geom || geom->x > width / 2 || geom->y > height / 2 || geom->x + geom->width < width / 2
            || geom->y + geom->height < height / 2 || geom->width * 4 < width * 3
            || geom->height * 4 < height * 3)
            continue;
        const int32_t pid = x11::processOwningWindow(conn, window);
        if (pid <= 0 || pid == getpid())
            continue;
        return PeerProcess::ofPid(pid_t(pid));
    }
    return nullptr;
}

} // namespace

// The screen saver extension does not tell the locker: with i3lock or xsecurelock up, started
// directly or by xss-lock (for logind's Lock or the screen saver), its window is the server's own or
// a 1x1 one xss-lock registered, and its state may read off; the lockers' windows carry only a
// WM_CLASS, which any client can set. Nor does X tell who holds the keyboard grab.
std::shared_ptr<PeerProcess> findLockScreenProcess(const std::string& display)
{
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string name = !display.empty() ? display : fromEnvironment ? fromEnvironment : "";
    if (auto child = xssLockChild(name))
        return child;
    auto conn = x11::XcbConnection::open(display);
    return conn ? coveringWindowsClient(*conn) : nullptr;
}

} // namespace kovra::platform
