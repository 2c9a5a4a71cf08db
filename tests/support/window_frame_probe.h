// A top-level window's frame and the desktop's work area as another X client reads them: the
// client's place with the window manager's _NET_FRAME_EXTENTS around it, and _NET_WORKAREA.
#pragma once

#include <QRect>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace kovra::test {

struct FrameOnScreen {
    QRect frame; // the client's area with the manager's frame extents around it
    QRect workArea;
};

namespace detail {
inline std::vector<uint32_t> cardinals(xcb_connection_t* conn, xcb_window_t window, const char* name)
{
    std::vector<uint32_t> out;
    xcb_intern_atom_reply_t* atom
        = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom)
        return out;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 64), nullptr);
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    free(atom);
    return out;
}
} // namespace detail

/// On $DISPLAY; none until the manager has framed the window.
inline std::optional<FrameOnScreen> frameOnScreen(xcb_window_t window)
{
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    std::optional<FrameOnScreen> out;
    if (conn && !xcb_connection_has_error(conn)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        const auto extents
            = detail::cardinals(conn, window, "_NET_FRAME_EXTENTS"); // left, right, top, bottom
        const auto area = detail::cardinals(conn, root, "_NET_WORKAREA");
        xcb_get_geometry_reply_t* size
            = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            conn, xcb_translate_coordinates(conn, window, root, 0, 0), nullptr);
        if (extents.size() == 4 && area.size() >= 4 && size && at) {
            const QRect client(at->dst_x, at->dst_y, size->width, size->height);
            out = FrameOnScreen { client.adjusted(
                                      -int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3])),
                QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) };
        }
        free(size);
        free(at);
    }
    if (conn)
        xcb_disconnect(conn);
    return out;
}

/// "x,y wxh" for a failure's message.
inline std::string rectWords(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x"
        + std::to_string(r.height());
}

} // namespace kovra::test
