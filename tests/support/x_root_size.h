#pragma once
// The X screen's framebuffer size (its root window), read on a connection of its own.

#include <cstdlib>
#include <string>
#include <utility>
#include <xcb/xcb.h>

namespace kovra::test {

/// (width, height) of `display`'s root window; (0, 0) when the server does not answer.
inline std::pair<int, int> xRootSize(const std::string& display)
{
    std::pair<int, int> size { 0, 0 };
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr)) {
            size = { g->width, g->height };
            std::free(g);
        }
    }
    xcb_disconnect(c);
    return size;
}

} // namespace kovra::test
