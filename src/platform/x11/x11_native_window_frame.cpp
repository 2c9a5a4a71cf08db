#include "platform/native_window_frame.h"
#include "platform/x11/xcb_connection.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cstdlib>
#include <string>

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

bool compositingManagerRuns()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    if (!conn)
        return false;
    // The screen the display name picks, as the application's connection does.
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (xcb_parse_display(qgetenv("DISPLAY").constData(), &host, &display, &screen))
        std::free(host);
    else
        screen = 0;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen && roots.rem > 1; ++i)
        xcb_screen_next(&roots);
    if (!roots.rem)
        return false;
    const std::string name = x11::compositorSelectionName(conn, roots.data->root);
    auto atom = x11::takeReply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    return atom && x11::compositorOwner(conn, atom->atom) != XCB_WINDOW_NONE;
}

void paintWindowCard(
    QPainter& painter, const QRect& rect, double radius, const QBrush& fill, const QPen& edge)
{
    const QRectF line = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    if (compositingManagerRuns()) {
        outline.addRoundedRect(line, radius, radius);
        painter.fillPath(outline, fill);
    } else {
        // Nothing would see through a see-through pixel: every one is the card's.
        painter.fillRect(rect, fill);
        outline.addRect(line);
    }
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    painter.restore();
}

} // namespace kovra::platform
