// Test helper: another program of the session trying to answer the screen-control consent panel
// for the person, an X client of its own on the display in $DISPLAY.
//   consent_forger sent-click <window> <x> <y>
//     watches the person's raw button releases on the root (any client may), and on the first one
//     sends the window a core left press and release at (x, y) in its coordinates, stamped with
//     that release's server time; prints "ready" once watching and "sent <time>" once sent.
//   consent_forger cover <x> <y> <width> <height>
//     maps a window of its own over that rectangle, above every other, showing something else and
//     letting every click through to what lies under it (an empty input shape); prints "covering"
//     once the server has it mapped, and takes it away when its standard input closes.
//   consent_forger child <window> <x> <y> <width> <height>
//     makes a window of its own a child of that window, over that rectangle of it, in a colour of
//     its own and letting every click through to its parent; prints "child", and takes it away
//     when its standard input closes.
//   consent_forger shape <window> <x> <y> <width> <height>
//     shapes that window to that rectangle of it alone and maps a bait window of its own right
//     under it, over its whole extent; prints "shaped", and undoes both when its standard input
//     closes.
//   consent_forger move <window> <x> <y>
//     moves that window there; prints "moved" once the server has done it.
//   consent_forger frame-cover <window>
//     maps a window of its own inside the window that holds that one (its window manager's frame),
//     above it and over all of it, letting every click through; then sends that window two
//     VisibilityNotify "unobscured" reports (XSendEvent); prints "covering", and takes the window
//     away when its standard input closes.
//   consent_forger frame-shape <window> <x> <y> <width> <height>
//     shapes the root's child that holds that window (its frame) to that rectangle of the window
//     alone, maps a bait window of its own right under the frame, and sends the window two
//     "unobscured" reports; prints "shaped", and undoes it all when its standard input closes.
//   consent_forger input-cover <x> <y> <width> <height>
//     maps an InputOnly window of its own over that rectangle, above every other: it shows nothing
//     and takes every click there; prints "covering", and takes it away when its standard input
//     closes.
//   consent_forger frame-input-cover <window>
//     the same inside the window that holds that one (its window manager's frame), above it and
//     over all of it.
//   consent_forger warp <x> <y>
//     watches the raw pointer motion (any client may) and prints "watching"; once the pointer has
//     moved and then rested (no raw motion for 300 ms), warps it to (x, y) of the screen
//     (WarpPointer, which any client may call) and prints "warped".
//   consent_forger matrix <dx> <dy>
//     sets the "Coordinate Transformation Matrix" of the test pointer ("Kovra test hand"; any client
//     may set a device's properties) so that it points (dx, dy) pixels away from where the hand
//     aims; prints "changed", and sets it back when its standard input closes.
//   consent_forger hide-cursor
//     hides the pointer's image (XFixes HideCursor, as a program that draws a pointer of its own
//     would); prints "hidden", and ends, showing it again, when its standard input closes.
//   consent_forger compositor
//     becomes the screen's compositing manager (owns _NET_WM_CM_S<n>, redirects the root's
//     children) and shows a picture of its own on the overlay window; prints "compositing", and
//     stops when its standard input closes.
// Each step waits at most 20 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace {

constexpr int kWaitMs = 20000;

// The next event, waiting at most until `deadline`; nullptr past it or when the display went.
xcb_generic_event_t* nextEvent(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        if (auto* event = xcb_poll_for_event(c))
            return event;
        if (xcb_connection_has_error(c))
            return nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return nullptr;
        pollfd p { xcb_get_file_descriptor(c), POLLIN, 0 };
        ::poll(&p, 1, int(left));
    }
}

int sentClick(xcb_connection_t* c, xcb_screen_t* screen, uint32_t window, int16_t x, int16_t y)
{
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (!xi || !xi->present)
        return 2;
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE };
    xcb_input_xi_select_events(c, screen->root, 1, &mask.head);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // selected before "ready"
    std::printf("ready\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    uint32_t time = 0;
    while (!time) {
        xcb_generic_event_t* event = nextEvent(c, deadline);
        if (!event)
            return 3;
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if (ge->extension == xi->major_opcode && ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
                const auto* raw = reinterpret_cast<xcb_input_raw_button_release_event_t*>(event);
                if (raw->detail == 1)
                    time = raw->time;
            }
        }
        free(event);
    }
    for (const uint8_t type : { uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE) }) {
        xcb_button_press_event_t e {};
        e.response_type = type;
        e.detail = 1;
        e.time = time;
        e.root = screen->root;
        e.event = window;
        e.child = XCB_WINDOW_NONE;
        e.event_x = x;
        e.event_y = y;
        e.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        e.same_screen = 1;
        // No mask: the event goes to the client that made the window.
        xcb_send_event(c, 0, window, 0, reinterpret_cast<const char*>(&e));
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("sent %u\n", time);
    std::fflush(stdout);
    return 0;
}

// Every request handled by the server, then `word` on standard output.
void done(xcb_connection_t* c, const char* word)
{
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// Until standard input closes (at most kWaitMs between bytes).
void holdUntilStdinCloses()
{
    pollfd p { STDIN_FILENO, POLLIN, 0 };
    char byte = 0;
    while (::poll(&p, 1, kWaitMs) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) { }
}

// A window of its own colour under `parent` (its visual); clicks pass through it when `clickThrough`.
xcb_window_t ownWindow(xcb_connection_t* c, xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h,
    bool overrideRedirect, bool clickThrough)
{
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = { 0xffc8a040, 0, overrideRedirect ? 1u : 0u }; // back, border, override
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (clickThrough) {
        free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        const xcb_xfixes_region_t none = xcb_generate_id(c);
        xcb_xfixes_create_region(c, none, 0, nullptr);
        xcb_xfixes_set_window_shape_region(c, window, XCB_SHAPE_SK_INPUT, 0, 0, none);
    }
    return window;
}

// Two reports "unobscured" for `window`, sent as a client may to anyone who selected them.
void sendUnobscured(xcb_connection_t* c, xcb_window_t window)
{
    for (int k = 0; k < 2; ++k) {
        xcb_visibility_notify_event_t v {};
        v.response_type = XCB_VISIBILITY_NOTIFY;
        v.window = window;
        v.state = XCB_VISIBILITY_UNOBSCURED;
        char event[32] {};
        std::memcpy(event, &v, sizeof v);
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_VISIBILITY_CHANGE, event);
    }
}

// The parent of `window`, and the root's child that holds it; none when it is the root's child.
xcb_window_t parentOf(xcb_connection_t* c, xcb_window_t window)
{
    auto tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const xcb_window_t parent
        = tree && tree->parent != tree->root ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
    free(tree);
    return parent;
}
xcb_window_t topOf(xcb_connection_t* c, xcb_window_t window)
{
    for (xcb_window_t up = parentOf(c, window); up != XCB_WINDOW_NONE; up = parentOf(c, window))
        window = up;
    return window;
}

// Where `window` lies in `in`'s coordinates.
bool placeIn(xcb_connection_t* c, xcb_window_t window, xcb_window_t in, xcb_rectangle_t& place)
{
    auto g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, in, 0, 0), nullptr);
    const bool ok = g && at;
    if (ok)
        place = { at->dst_x, at->dst_y, g->width, g->height };
    free(g);
    free(at);
    return ok;
}

int frameCover(xcb_connection_t* c, xcb_window_t window)
{
    const xcb_window_t frame = parentOf(c, window);
    xcb_rectangle_t place {};
    if (frame == XCB_WINDOW_NONE || !placeIn(c, window, frame, place))
        return 4; // no window manager's frame
    const xcb_window_t inside = ownWindow(c, frame, place.x, place.y, place.width, place.height, true, true);
    xcb_map_window(c, inside); // a new child lies above its siblings; the manager is not asked
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the server's report first
    sendUnobscured(c, window);
    done(c, "covering");
    holdUntilStdinCloses();
    xcb_destroy_window(c, inside);
    done(c, "gone");
    return 0;
}

int frameShape(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t window, int16_t x, int16_t y,
    uint16_t w, uint16_t h)
{
    const xcb_window_t frame = topOf(c, window);
    xcb_rectangle_t place {}, inFrame {};
    if (frame == window || !placeIn(c, frame, screen->root, place) || !placeIn(c, window, frame, inFrame))
        return 4;
    const xcb_window_t bait
        = ownWindow(c, screen->root, place.x, place.y, place.width, place.height, true, false);
    xcb_map_window(c, bait);
    const uint32_t below[] = { frame, XCB_STACK_MODE_BELOW };
    xcb_configure_window(c, bait, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, below);
    const xcb_rectangle_t only { int16_t(inFrame.x + x), int16_t(inFrame.y + y), w, h };
    xcb_shape_rectangles(
        c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, frame, 0, 0, 1, &only);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    sendUnobscured(c, window);
    done(c, "shaped");
    holdUntilStdinCloses();
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, frame, 0, 0, XCB_PIXMAP_NONE);
    xcb_destroy_window(c, bait);
    done(c, "gone");
    return 0;
}

int inputCover(xcb_connection_t* c, xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t overrideRedirect = 1;
    xcb_create_window(c, 0, window, parent, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
        XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(c, window);
    const uint32_t top = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    done(c, "covering");
    holdUntilStdinCloses();
    xcb_destroy_window(c, window);
    done(c, "gone");
    return 0;
}

int hideCursor(xcb_connection_t* c, xcb_screen_t* screen)
{
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    xcb_xfixes_hide_cursor(c, screen->root);
    done(c, "hidden");
    holdUntilStdinCloses();
    return 0;
}

int warp(xcb_connection_t* c, xcb_screen_t* screen, int16_t x, int16_t y)
{
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (!xi || !xi->present)
        return 2;
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION };
    xcb_input_xi_select_events(c, screen->root, 1, &mask.head);
    done(c, "watching");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    bool moved = false;
    while (true) {
        const auto rest = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        xcb_generic_event_t* event = nextEvent(c, moved ? std::min(rest, deadline) : deadline);
        if (!event) {
            if (moved && std::chrono::steady_clock::now() < deadline)
                break; // it rests
            return 3;
        }
        const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        moved = moved
            || ((event->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == xi->major_opcode
                && ge->event_type == XCB_INPUT_RAW_MOTION);
        free(event);
    }
    xcb_warp_pointer(c, XCB_WINDOW_NONE, screen->root, 0, 0, 0, 0, x, y);
    done(c, "warped");
    return 0;
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name)
{
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

int matrix(xcb_connection_t* c, xcb_screen_t* screen, int dx, int dy)
{
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    auto devices
        = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
    if (!devices)
        return 2;
    xcb_input_device_id_t hand = 0;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem;
         xcb_input_xi_device_info_next(&it)) {
        const std::string name(
            xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
        if (name == "Kovra test hand")
            hand = it.data->deviceid;
    }
    free(devices);
    if (!hand)
        return 4;
    const xcb_atom_t property = atomNamed(c, "Coordinate Transformation Matrix");
    const xcb_atom_t type = atomNamed(c, "FLOAT");
    const auto set = [&](float tx, float ty) {
        const float m[9] = { 1, 0, tx, 0, 1, ty, 0, 0, 1 };
        xcb_input_xi_change_property(c, hand, XCB_PROP_MODE_REPLACE, 32, property, type, 9, m);
    };
    set(float(dx) / screen->width_in_pixels, float(dy) / screen->height_in_pixels);
    done(c, "changed");
    holdUntilStdinCloses();
    set(0, 0);
    done(c, "gone");
    return 0;
}

int cover(xcb_connection_t* c, xcb_screen_t* screen, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    const xcb_window_t window = ownWindow(c, screen->root, x, y, w, h, true, true);
    xcb_map_window(c, window);
    const uint32_t top = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    done(c, "covering");
    holdUntilStdinCloses();
    xcb_destroy_window(c, window);
    done(c, "gone");
    return 0;
}

int child(xcb_connection_t* c, xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    const xcb_window_t window = ownWindow(c, parent, x, y, w, h, false, true);
    xcb_map_window(c, window);
    done(c, "child");
    holdUntilStdinCloses();
    xcb_destroy_window(c, window);
    done(c, "gone");
    return 0;
}

int shape(xcb_connection_t* c, xcb_screen_t* screen, xcb_window_t window, int16_t x, int16_t y, uint16_t w,
    uint16_t h)
{
    auto g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!g)
        return 2;
    const xcb_window_t bait = ownWindow(c, screen->root, g->x, g->y, g->width, g->height, true, false);
    free(g);
    xcb_map_window(c, bait);
    const uint32_t below[] = { window, XCB_STACK_MODE_BELOW };
    xcb_configure_window(c, bait, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, below);
    const xcb_rectangle_t only { x, y, w, h };
    xcb_shape_rectangles(
        c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 1, &only);
    done(c, "shaped");
    holdUntilStdinCloses();
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, XCB_PIXMAP_NONE);
    xcb_destroy_window(c, bait);
    done(c, "gone");
    return 0;
}

int move(xcb_connection_t* c, xcb_window_t window, int32_t x, int32_t y)
{
    const uint32_t place[] = { uint32_t(x), uint32_t(y) };
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    done(c, "moved");
    return 0;
}

int compositor(xcb_connection_t* c, xcb_screen_t* screen, int screenNumber)
{
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom)
        return 2;
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, -1, -1, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    free(atom);
    free(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    xcb_composite_redirect_subwindows(c, screen->root, XCB_COMPOSITE_REDIRECT_MANUAL);
    auto overlay = xcb_composite_get_overlay_window_reply(
        c, xcb_composite_get_overlay_window(c, screen->root), nullptr);
    if (!overlay)
        return 2;
    // Its own picture over the whole screen, in place of what the windows show; clicks pass
    // through the overlay to the windows, as a compositing manager lets them.
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    const xcb_xfixes_region_t none = xcb_generate_id(c);
    xcb_xfixes_create_region(c, none, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c, overlay->overlay_win, XCB_SHAPE_SK_INPUT, 0, 0, none);
    const uint32_t back = 0x00c8a040;
    xcb_change_window_attributes(c, overlay->overlay_win, XCB_CW_BACK_PIXEL, &back);
    xcb_clear_area(c, 0, overlay->overlay_win, 0, 0, 0, 0);
    free(overlay);
    done(c, "compositing");
    holdUntilStdinCloses();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return 2;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int k = 0; k < screenNumber; ++k)
        xcb_screen_next(&roots);
    int rc = 1;
    if (mode == "sent-click" && argc == 5)
        rc = sentClick(c, roots.data, uint32_t(std::strtoul(argv[2], nullptr, 0)),
            int16_t(std::atoi(argv[3])), int16_t(std::atoi(argv[4])));
    else if ((mode == "cover" || mode == "input-cover") && argc == 6) {
        const auto x = int16_t(std::atoi(argv[2])), y = int16_t(std::atoi(argv[3]));
        const auto w = uint16_t(std::atoi(argv[4])), h = uint16_t(std::atoi(argv[5]));
        rc = mode == "cover" ? cover(c, roots.data, x, y, w, h) : inputCover(c, roots.data->root, x, y, w, h);
    } else if ((mode == "child" || mode == "shape" || mode == "frame-shape") && argc == 7) {
        const auto window = uint32_t(std::strtoul(argv[2], nullptr, 0));
        const auto x = int16_t(std::atoi(argv[3])), y = int16_t(std::atoi(argv[4]));
        const auto w = uint16_t(std::atoi(argv[5])), h = uint16_t(std::atoi(argv[6]));
        if (mode == "child")
            rc = child(c, window, x, y, w, h);
        else if (mode == "shape")
            rc = shape(c, roots.data, window, x, y, w, h);
        else
            rc = frameShape(c, roots.data, window, x, y, w, h);
    } else if (mode == "frame-cover" && argc == 3)
        rc = frameCover(c, uint32_t(std::strtoul(argv[2], nullptr, 0)));
    else if (mode == "frame-input-cover" && argc == 3) {
        const auto window = uint32_t(std::strtoul(argv[2], nullptr, 0));
        const xcb_window_t frame = parentOf(c, window);
        xcb_rectangle_t place {};
        rc = frame != XCB_WINDOW_NONE && placeIn(c, window, frame, place)
            ? inputCover(c, frame, place.x, place.y, place.width, place.height)
            : 4;
    } else if (mode == "move" && argc == 5)
        rc = move(c, uint32_t(std::strtoul(argv[2], nullptr, 0)), std::atoi(argv[3]), std::atoi(argv[4]));
    else if (mode == "hide-cursor" && argc == 2)
        rc = hideCursor(c, roots.data);
    else if (mode == "warp" && argc == 4)
        rc = warp(c, roots.data, int16_t(std::atoi(argv[2])), int16_t(std::atoi(argv[3])));
    else if (mode == "matrix" && argc == 4)
        rc = matrix(c, roots.data, std::atoi(argv[2]), std::atoi(argv[3]));
    else if (mode == "compositor" && argc == 2)
        rc = compositor(c, roots.data, screenNumber);
    xcb_disconnect(c);
    return rc;
}
