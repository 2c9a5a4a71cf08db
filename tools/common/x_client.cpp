#include "x_client.h"

#include "platform/mac_key_codes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace kovra::glass {

std::optional<WindowGrab> grabWindow(const std::string& display, uint32_t window)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    std::optional<WindowGrab> out;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t target = window ? window : screen->root;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, target), nullptr), &std::free);
    if (geometry && geometry->depth >= 24) {
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
            xcb_get_image_reply(c,
                xcb_get_image(
                    c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, 0, 0, geometry->width, geometry->height, ~0u),
                nullptr),
            &std::free);
        const size_t bytes = size_t(geometry->width) * geometry->height * 4;
        if (image && size_t(xcb_get_image_data_length(image.get())) >= bytes) {
            WindowGrab grab;
            grab.width = geometry->width;
            grab.height = geometry->height;
            const uint8_t* data = xcb_get_image_data(image.get());
            grab.bgra.assign(data, data + bytes);
            out = std::move(grab);
        }
    }
    xcb_disconnect(c);
    return out;
}

CornerReader::CornerReader(const std::string& display)
{
    conn_ = xcb_connect(display.c_str(), nullptr);
}

CornerReader::~CornerReader()
{
    xcb_disconnect(conn_);
}

std::optional<WindowGrab> CornerReader::grab(uint32_t window, int width, int height, int x, int y)
{
    if (xcb_connection_has_error(conn_) || width <= 0 || height <= 0)
        return std::nullopt;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(conn_,
            xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(x), int16_t(y), uint16_t(width),
                uint16_t(height), ~0u),
            nullptr),
        &std::free);
    const size_t bytes = size_t(width) * size_t(height) * 4;
    if (!image || image->depth < 24 || size_t(xcb_get_image_data_length(image.get())) < bytes)
        return std::nullopt;
    WindowGrab grab;
    grab.width = width;
    grab.height = height;
    const uint8_t* data = xcb_get_image_data(image.get());
    grab.bgra.assign(data, data + bytes);
    return grab;
}

bool fakeClick(const std::string& display, int x, int y, int button)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, int16_t(x), int16_t(y), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

bool fakeKey(const std::string& display, uint8_t keycode)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

namespace {

std::string windowNameOf(xcb_connection_t* c, xcb_window_t window, xcb_atom_t utf8Name, xcb_atom_t utf8)
{
    for (const auto& [property, type] : { std::pair { utf8Name, utf8 },
             std::pair { xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_STRING) } }) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 256), nullptr),
            &std::free);
        if (reply && xcb_get_property_value_length(reply.get()) > 0)
            return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                size_t(xcb_get_property_value_length(reply.get())));
    }
    return {};
}

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

bool sendClientMessage(const std::string& display, uint32_t window, const char* what,
    std::array<const char*, 4> atoms, std::array<uint32_t, 4> data, bool toWindowManager)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_atom_t type = atomNamed(c, what);
    for (size_t k = 0; k < atoms.size(); ++k)
        if (atoms[k])
            data[k] = atomNamed(c, atoms[k]);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    bool sent = false;
    if (type != XCB_ATOM_NONE && screen) {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        for (size_t k = 0; k < data.size(); ++k)
            message.data.data32[k] = data[k];
        const auto cookie = toWindowManager ? xcb_send_event_checked(c, 0, screen->root,
                                XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                reinterpret_cast<const char*>(&message))
                                            : xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                reinterpret_cast<const char*>(&message));
        // A round trip: the server has taken the request before the connection goes. The X server
        // closes a hung-up client without reading what it had not read yet, so a busy server
        // would otherwise drop a message sent just before the disconnect.
        xcb_generic_error_t* error = xcb_request_check(c, cookie);
        sent = error == nullptr && !xcb_connection_has_error(c);
        std::free(error);
    }
    xcb_disconnect(c);
    return sent;
}

std::optional<uint32_t> windowNamed(const std::string& display, const std::string& name)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    const xcb_atom_t utf8Name = atomNamed(c, "_NET_WM_NAME"), utf8 = atomNamed(c, "UTF8_STRING");
    std::vector<xcb_window_t> queue { xcb_setup_roots_iterator(xcb_get_setup(c)).data->root };
    std::optional<uint32_t> found;
    // Top-level windows and the frames around them: two levels below the root are enough.
    for (size_t i = 0; i < queue.size() && i < 4096 && !found; ++i) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, queue[i]), nullptr), &std::free);
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int k = 0; k < xcb_query_tree_children_length(tree.get()) && !found; ++k) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[k]), nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (windowNameOf(c, children[k], utf8Name, utf8).rfind(name, 0) == 0)
                found = children[k];
            else if (queue.size() < 4096)
                queue.push_back(children[k]);
        }
    }
    xcb_disconnect(c);
    return found;
}

namespace {

std::string utf8FromLatin1(const std::string& latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += char(0xC0 | (byte >> 6));
            out += char(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

} // namespace

std::vector<uint32_t> windowsWhere(const std::string& display,
    const std::function<bool(const WindowNames&)>& matches, bool viewableOnly, int maxDepth)
{
    std::vector<uint32_t> found;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return found;
    }
    // (window, depth below the root); a bounded walk, as a display holds a few hundred windows.
    std::vector<std::pair<xcb_window_t, int>> queue { { xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
        0 } };
    for (size_t i = 0; i < queue.size() && i < 4096; ++i) {
        const auto [parent, depth] = queue[i];
        if (maxDepth > 0 && depth >= maxDepth)
            continue;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr), &std::free);
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // Each child's attributes and title asked at once, then read: one round trip a level.
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_property_cookie_t> titles, classes;
        for (int k = 0; k < count; ++k) {
            attributes.push_back(xcb_get_window_attributes(c, children[k]));
            titles.push_back(xcb_get_property(c, 0, children[k], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024));
            classes.push_back(
                xcb_get_property(c, 0, children[k], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
        }
        const auto text = [](xcb_get_property_reply_t* reply) {
            return reply && reply->format == 8
                ? std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                    size_t(xcb_get_property_value_length(reply)))
                : std::string();
        };
        for (int k = 0; k < count; ++k) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attribute(
                xcb_get_window_attributes_reply(c, attributes[size_t(k)], nullptr), &std::free);
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> title(
                xcb_get_property_reply(c, titles[size_t(k)], nullptr), &std::free);
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> classHint(
                xcb_get_property_reply(c, classes[size_t(k)], nullptr), &std::free);
            const bool viewable = attribute && attribute->map_state == XCB_MAP_STATE_VIEWABLE;
            // An unmapped window's children are not viewable either.
            if (viewableOnly && !viewable)
                continue;
            WindowNames names { text(title.get()), {}, {} };
            // A title the toolkit could write in Latin-1 comes as STRING: named in UTF-8 here.
            if (title && title->type == XCB_ATOM_STRING)
                names.title = utf8FromLatin1(names.title);
            // WM_CLASS holds the instance and the class, each ended by a NUL.
            const std::string hint = text(classHint.get());
            const size_t split = hint.find('\0');
            names.instance = hint.substr(0, split);
            if (split != std::string::npos)
                names.className = std::string(hint.c_str() + split + 1);
            if (matches(names))
                found.push_back(children[k]);
            queue.push_back({ children[k], depth + 1 });
        }
    }
    xcb_disconnect(c);
    return found;
}

double meanDifference(const WindowGrab& a, const WindowGrab& b)
{
    const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
    if (w <= 0 || h <= 0)
        return 255;
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* ra = a.row(y);
        const uint8_t* rb = b.row(y);
        for (int x = 0; x < w; ++x)
            for (int channel = 0; channel < 3; ++channel)
                sum += std::abs(int(ra[x * 4 + channel]) - int(rb[x * 4 + channel]));
    }
    return sum / (double(w) * h * 3);
}

XInputWatch::XInputWatch(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    conn_ = c;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window_ = xcb_generate_id(c);
    const uint32_t values[] = { 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS
            | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION };
    xcb_create_window(c, 0, window_, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
        values);
    xcb_map_window(c, window_);
    syms_ = xcb_key_symbols_alloc(c);
    refocus();
}

XInputWatch::~XInputWatch()
{
    if (syms_)
        xcb_key_symbols_free(syms_);
    if (conn_)
        xcb_disconnect(conn_);
}

void XInputWatch::refocus()
{
    if (!conn_)
        return;
    const uint32_t above[] = { XCB_STACK_MODE_ABOVE };
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

bool XInputWatch::hasFocus()
{
    if (!conn_)
        return false;
    xcb_get_input_focus_reply_t* focus
        = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    const bool ours = focus && focus->focus == window_;
    std::free(focus);
    return ours;
}

std::optional<bool> XInputWatch::keyDown(uint32_t keysym)
{
    if (!conn_)
        return std::nullopt;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, keysym);
    xcb_query_keymap_reply_t* map = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
    std::optional<bool> down;
    if (codes && map) {
        down = false;
        for (const xcb_keycode_t* code = codes; *code != XCB_NO_SYMBOL; ++code)
            if (map->keys[*code / 8] & (1 << (*code % 8)))
                down = true;
    }
    std::free(codes);
    std::free(map);
    return down;
}

bool XInputWatch::waitFor(const std::function<bool(const std::vector<Event>&)>& done,
    std::chrono::milliseconds limit, const std::function<void()>& pump)
{
    if (!conn_)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            Event e;
            e.type = ev->response_type & 0x7f;
            e.at = std::chrono::steady_clock::now();
            if (e.type == XCB_MAPPING_NOTIFY) {
                // Typing outside the keymap remaps a spare keycode for a moment: follow it.
                xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
                std::free(ev);
                continue;
            }
            if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) {
                const auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                e.detail = k->detail;
                e.state = k->state;
                e.x = k->event_x;
                e.y = k->event_y;
                e.keysym
                    = xcb_key_symbols_get_keysym(syms_, k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
                if (e.keysym == 0)
                    e.keysym = xcb_key_symbols_get_keysym(syms_, k->detail, 0);
                if (e.type == XCB_KEY_PRESS)
                    e.character = platform::scalarForKeysym(e.keysym);
            } else if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) {
                const auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
                e.detail = b->detail;
                e.state = b->state;
                e.x = b->event_x;
                e.y = b->event_y;
            } else if (e.type == XCB_MOTION_NOTIFY) {
                const auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
                e.x = m->event_x;
                e.y = m->event_y;
            } else {
                std::free(ev);
                continue;
            }
            std::free(ev);
            events_.push_back(e);
        }
        if (done(events_))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (pump)
            pump();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace kovra::glass
