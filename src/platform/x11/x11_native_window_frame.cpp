#include "platform/native_window_frame.h"
#include "platform/x11/xcb_connection.h"

#include <QGuiApplication>

namespace kovra::platform {

std::optional<QRect> nativeWindowFrame(std::uint64_t windowId)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    if (!conn)
        return std::nullopt;
    const auto window = static_cast<xcb_window_t>(windowId);
    auto geometry = x11::takeReply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
    if (!geometry)
        return std::nullopt;
    auto place = x11::takeReply(xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, window, geometry->root, 0, 0), nullptr));
    if (!place)
        return std::nullopt;
    return QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
}

void waitForWindowSystem()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (xcb_connection_t* conn = x11 ? x11->connection() : nullptr)
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

} // namespace kovra::platform
