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
// Each step waits at most 20 s.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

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

int cover(xcb_connection_t* c, xcb_screen_t* screen, int16_t x, int16_t y, uint16_t w, uint16_t h)
{
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = { 0x00c8a040, 1 }; // a colour of its own; override-redirect
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, x, y, w, h, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
        values);
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    const xcb_xfixes_region_t none = xcb_generate_id(c);
    xcb_xfixes_create_region(c, none, 0, nullptr);
    constexpr uint8_t kInputShape = 2; // the Shape extension's "Input" kind
    xcb_xfixes_set_window_shape_region(c, window, kInputShape, 0, 0, none);
    xcb_map_window(c, window);
    const uint32_t top = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("covering\n");
    std::fflush(stdout);
    pollfd p { STDIN_FILENO, POLLIN, 0 };
    char byte = 0;
    while (::poll(&p, 1, kWaitMs) > 0 && ::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    xcb_destroy_window(c, window);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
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
        rc = sentClick(c, roots.data, uint32_t(std::strtoul(argv[2], nullptr, 0)), int16_t(std::atoi(argv[3])),
            int16_t(std::atoi(argv[4])));
    else if (mode == "cover" && argc == 6)
        rc = cover(c, roots.data, int16_t(std::atoi(argv[2])), int16_t(std::atoi(argv[3])),
            uint16_t(std::atoi(argv[4])), uint16_t(std::atoi(argv[5])));
    xcb_disconnect(c);
    return rc;
}
