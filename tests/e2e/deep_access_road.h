// What the deep-access cases share: the figures they print (the form scripts/demo --deep-access
// reads) and the PNGs of the road grabbed from the host's X display when KOVRA_DEEP_ACCESS_SHOTS
// names a folder.
#pragma once

#include "x_client.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace host_role::deep {

using DeepClock = std::chrono::steady_clock;

inline double deepMs(DeepClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

/// One figure of the road: "[ measure  ] <name>: <ms> ms".
inline void deepFigure(const std::string& name, double ms)
{
    std::printf("[ measure  ] %s: %.0f ms\n", name.c_str(), ms);
    std::fflush(stdout);
}

/// The shots folder KOVRA_DEEP_ACCESS_SHOTS names (made when missing); none without one.
inline std::optional<QString> deepShotFolder()
{
    const QString folder = qEnvironmentVariable("KOVRA_DEEP_ACCESS_SHOTS");
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt;
    return folder;
}

inline QImage deepImage(int width, int height, const std::vector<uint8_t>& bgra)
{
    return QImage(bgra.data(), width, height, width * 4, QImage::Format_RGB32).copy();
}

/// The host's screen (or one window of it) now, as `name`.png in the shots folder.
inline void deepShot(const std::string& display, const QString& name, uint32_t window = 0)
{
    const auto folder = deepShotFolder();
    if (!folder)
        return;
    const auto grab = kovra::glass::grabWindow(display, window);
    if (grab)
        deepImage(grab->width, grab->height, grab->bgra).save(*folder + "/" + name + ".png");
}

// The pattern is an override-redirect window over the whole screen, which a window manager never
// restacks: it is put below every other window, as a desktop's wallpaper, so the panels and the
// editor show above it and take the clicks aimed at them.
inline bool deepLowerThePattern(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    bool lowered = false;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes
                = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (attributes && geometry && attributes->override_redirect
                && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && geometry->width == screen->width_in_pixels
                && geometry->height == screen->height_in_pixels) {
                const uint32_t below = XCB_STACK_MODE_BELOW;
                xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_STACK_MODE, &below);
                lowered = true;
            }
            free(attributes);
            free(geometry);
        }
        free(tree);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // done before we leave
    xcb_disconnect(c);
    return lowered;
}

} // namespace host_role::deep
