#pragma once
// Test helper: a plain X client that makes and paints windows for a capture to see.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace kovra::test {

class Painter {
public:
    explicit Painter(const std::string& display)
    {
        connection_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(connection_); }

    xcb_connection_t* c() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

    xcb_window_t window(int x, int y, int w, int h, uint32_t rgb, bool overrideRedirect = false,
        bool map = true, xcb_window_t parent = 0)
    {
        const xcb_window_t id = xcb_generate_id(connection_);
        const uint32_t values[] = { rgb, overrideRedirect ? 1u : 0u };
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, parent ? parent : screen_->root, int16_t(x),
            int16_t(y), uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (map) {
            xcb_map_window(connection_, id);
        }
        sync();
        return id;
    }
    void fill(xcb_drawable_t target, int x, int y, int w, int h, uint32_t rgb)
    {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r { int16_t(x), int16_t(y), uint16_t(w), uint16_t(h) };
        xcb_poly_fill_rectangle(connection_, target, gc_, 1, &r);
        sync();
    }
    void setText(xcb_window_t w, xcb_atom_t property, const std::string& value)
    {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_STRING, 8,
            uint32_t(value.size()), value.data());
    }
    void setPid(xcb_window_t w, uint32_t pid)
    {
        xcb_change_property(
            connection_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        sync();
    }
    xcb_atom_t atom(const char* name)
    {
        auto* r = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    // RandR SetMonitor written out by hand: the library's own request writer sends a wrong length.
    xcb_void_cookie_t setMonitor(xcb_randr_monitor_info_t& info)
    {
        static xcb_protocol_request_t request = { 2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1 };
        xcb_randr_set_monitor_request_t head {};
        head.window = root();
        iovec parts[4];
        parts[2] = { &head, sizeof head };
        parts[3] = { &info, sizeof info };
        return { xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &request) };
    }
    void map(xcb_window_t w)
    {
        xcb_map_window(connection_, w);
        sync();
    }
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

} // namespace kovra::test
