// The desktop picture on a private Xvfb: the root pixmap a wallpaper setter publishes, and a
// desktop-type window read under the windows in front of it.
#include "platform/wallpaper.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

using namespace kovra::platform;
using kovra::test::XvfbServer;

namespace {

struct Client {
    xcb_connection_t* c;
    xcb_screen_t* s;
    explicit Client(const std::string& display)
        : c(xcb_connect(display.c_str(), nullptr))
        , s(xcb_setup_roots_iterator(xcb_get_setup(c)).data)
    {
    }
    ~Client() { xcb_disconnect(c); }
    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    xcb_window_t window(int x, int y, int w, int h, uint32_t rgb, bool desktop)
    {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, s->root, int16_t(x), int16_t(y), uint16_t(w),
            uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL, &rgb);
        if (desktop) {
            const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            xcb_change_property(
                c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        }
        xcb_map_window(c, id);
        sync();
        return id;
    }
};

QRgb at(const QImage& image, int x, int y)
{
    return image.pixel(x, y) | 0xff000000u;
}

} // namespace

TEST(X11Wallpaper, RootPixmapElseNothingThenDesktopWindowsUnderWhatCoversThem)
{
    XvfbServer server;
    if (!server.ok())
        GTEST_SKIP() << "Xvfb did not start";
    auto wallpaper = createWallpaper(server.display());
    ASSERT_TRUE(wallpaper);
    EXPECT_TRUE(wallpaper->hasComposite());
    std::string why;
    EXPECT_FALSE(wallpaper->capture(QRect(0, 0, 320, 240), &why));
    EXPECT_EQ(why, "no wallpaper window");

    Client client(server.display());
    const xcb_pixmap_t pixmap = xcb_generate_id(client.c);
    xcb_create_pixmap(client.c, client.s->root_depth, pixmap, client.s->root, 640, 480);
    const xcb_gcontext_t gc = xcb_generate_id(client.c);
    uint32_t colour = 0x336699;
    xcb_create_gc(client.c, gc, pixmap, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all { 0, 0, 640, 480 };
    xcb_poly_fill_rectangle(client.c, pixmap, gc, 1, &all);
    xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, client.s->root, client.atom("_XROOTPMAP_ID"),
        XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    client.sync();
    const auto root = wallpaper->capture(QRect(320, 0, 320, 480), nullptr);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->size(), QSize(320, 480));
    EXPECT_EQ(at(*root, 10, 10), 0xff336699u);

    // A desktop window with a window in front of it: its own picture, not the front window's.
    client.window(0, 0, 640, 480, 0x00aa00, true);
    client.window(100, 100, 200, 200, 0xff0000, false);
    const auto desktop = wallpaper->capture(QRect(0, 0, 640, 480), nullptr);
    ASSERT_TRUE(desktop);
    EXPECT_EQ(at(*desktop, 150, 150), 0xff00aa00u);
    EXPECT_EQ(at(*desktop, 600, 400), 0xff00aa00u);
}
