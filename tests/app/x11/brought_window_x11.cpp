// A window brought over from another computer opens whole on this screen under a real window
// manager: its frame (openbox's title bar and borders) inside the work area the manager publishes,
// even when the window asked for more room than the screen has.
#include "app/viewer/open/tarnwell_window.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_test_main.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QPointer>
#include <QRect>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// A CARDINAL list property, read from the server as another client reads it.
std::vector<uint32_t> cardinals(xcb_connection_t* conn, xcb_window_t window, const char* name)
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

struct OnScreen {
    QRect frame; // the client's area with the manager's frame extents around it
    QRect workArea;
};

// The window's frame and the desktop's work area as the X server has them; none until the
// manager has framed the window.
std::optional<OnScreen> onScreen(xcb_window_t window)
{
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    std::optional<OnScreen> out;
    if (conn && !xcb_connection_has_error(conn)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        const auto extents = cardinals(conn, window, "_NET_FRAME_EXTENTS");
        const auto area = cardinals(conn, root, "_NET_WORKAREA");
        xcb_get_geometry_reply_t* size
            = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            conn, xcb_translate_coordinates(conn, window, root, 0, 0), nullptr);
        if (extents.size() == 4 && area.size() >= 4 && size && at) {
            // left, right, top, bottom
            const QRect client(at->dst_x, at->dst_y, size->width, size->height);
            out = OnScreen { client.adjusted(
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

TEST(BroughtWindowX11, ABroughtOverWindowOpensWithItsWholeFrameInsideTheWorkArea)
{
    test::TrayHost wm;
    if (!wm.why().isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and trayer: " << wm.why().toStdString();
    test::TempHome home;
    // It opens at 800x600, more than this 640x480 screen holds.
    viewer::teleport::TarnwellWindowRequest request { "Studio", 77, "org.example.xedit", "Xedit", "xedit" };
    QPointer<viewer::teleport::TarnwellWindow> window = viewer::teleport::TarnwellWindow::open(request);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    std::optional<OnScreen> seen;
    const bool inside = test::pumpUntil(
        [&] {
            seen = onScreen(xcb_window_t(window->winId()));
            return seen && !seen->workArea.isEmpty() && seen->workArea.contains(seen->frame);
        },
        10s);
    ASSERT_TRUE(seen) << "the window manager never framed the window";
    EXPECT_TRUE(inside) << "frame " << seen->frame.x() << "," << seen->frame.y() << " " << seen->frame.width()
                        << "x" << seen->frame.height() << " runs out of the work area " << seen->workArea.x()
                        << "," << seen->workArea.y() << " " << seen->workArea.width() << "x"
                        << seen->workArea.height();
    window->close();
    QApplication::processEvents();
}

} // namespace
} // namespace kovra
