#pragma once
// Test helper: waits until a window manager started on a display has taken the screen. A program
// that maps its window while the manager is still starting can be left unmanaged for good (no
// frame, not in _NET_CLIENT_LIST_STACKING), so tests start their programs only after this.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <xcb/xcb.h>

namespace kovra::test {

/// True once the manager runs its event loop: the screen's WM_S0 selection has an owner, the root
/// names a check window that names itself, and a probe window mapped here is listed in
/// _NET_CLIENT_LIST (then destroyed and gone from it again); false after `limit`.
inline bool waitForWindowManager(
    const std::string& display, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t selection = atom("WM_S0");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto checkWindowOf = [&](xcb_window_t window) -> xcb_window_t {
        xcb_get_property_reply_t* prop = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t named = XCB_WINDOW_NONE;
        if (prop && xcb_get_property_value_length(prop) >= 4)
            named = *static_cast<xcb_window_t*>(xcb_get_property_value(prop));
        std::free(prop);
        return named;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        const xcb_window_t named = checkWindowOf(root);
        xcb_get_selection_owner_reply_t* owner
            = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
        std::free(owner);
        ready = owned && named != XCB_WINDOW_NONE && checkWindowOf(named) == named;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A manager still starting takes the screen before its loop runs (openbox neither manages
    // nor focuses a window then): a probe window it lists shows the loop is running.
    const xcb_atom_t clients = atom("_NET_CLIENT_LIST");
    const auto listed = [&](xcb_window_t window) {
        xcb_get_property_reply_t* prop = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, clients, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        bool found = false;
        if (prop) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(prop));
            for (int i = 0; i < xcb_get_property_value_length(prop) / 4; ++i)
                found = found || ids[i] == window;
        }
        std::free(prop);
        return found;
    };
    const auto waitUntil = [&](const auto& done) {
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    // A probe mapped in the instant the manager takes the screen can be missed for good, like any
    // other window then: a probe not listed in time is replaced by a new one.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    bool managed = false;
    // A probe is mostly missed only in that instant, so the first wait is short; doubled each
    // time, as a busy machine is slow.
    auto probeWait = std::chrono::milliseconds(100);
    while (ready && !managed && std::chrono::steady_clock::now() < deadline) {
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            screen->root_visual, 0, nullptr);
        xcb_map_window(c, probe);
        xcb_flush(c);
        const auto probeDeadline = std::min(deadline, std::chrono::steady_clock::now() + probeWait);
        probeWait *= 2;
        while (!(managed = listed(probe)) && std::chrono::steady_clock::now() < probeDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        xcb_destroy_window(c, probe);
        xcb_flush(c);
        if (!waitUntil([&] { return !listed(probe); }))
            managed = false;
    }
    ready = ready && managed;
    xcb_disconnect(c);
    return ready;
}

} // namespace kovra::test
