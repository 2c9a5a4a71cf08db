#include "platform/monotonic_clock.h"
#include "platform/pointer_sources.h"
#include "platform/x11/x11_input_devices.h"
#include "platform/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <xcb/composite.h>
#include <xcb/xinput.h>

namespace kovra::platform {

namespace {

double nowSeconds()
{
    return double(monotonicNs()) / 1e9;
}

struct Seen {
    uint32_t window = 0;
    uint32_t time = 0;
    uint32_t button = 0;
    PointerSources::Release release;
    bool taken = false;
};

// The last few releases are enough: Qt hands its windows what it read in the order it read it,
// soon after. Each is taken once, so two releases in one millisecond (a program's and a hand's)
// each keep their own kind and device.
class ButtonReleases final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_BUTTON_RELEASE) {
            // A core release: the app selects XInput 2 on its windows, so it comes from a client.
            const auto* core = reinterpret_cast<const xcb_button_release_event_t*>(event);
            keep(core->event, core->time, core->detail,
                { false, (event->response_type & 0x80) != 0, 0, nowSeconds() });
            return false;
        }
        if (type != XCB_GE_GENERIC)
            return false;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (ge->extension != opcode || ge->event_type != XCB_INPUT_BUTTON_RELEASE)
            return false;
        // The filter sees xcb's own layout of the event (the full sequence number in place). Qt
        // hears of one press from the master pointer and from its slave: the master's copy counts.
        const auto* release = reinterpret_cast<const xcb_input_button_release_event_t*>(event);
        if (release->deviceid == release->sourceid)
            return false;
        keep(release->event, release->time, release->detail, { true, false, release->sourceid, nowSeconds() });
        return false; // Qt handles it as ever
    }

    void keep(uint32_t window, uint32_t time, uint32_t button, PointerSources::Release release)
    {
        seen[next % seen.size()] = Seen { window, time, button, release, false };
        ++next;
    }

    uint8_t opcode = 0;
    std::array<Seen, 16> seen {};
    size_t next = 0;
};

ButtonReleases* releases()
{
    static auto* filter = new ButtonReleases; // installed once for the process, never removed
    return filter;
}

bool onXcb()
{
    return qGuiApp && QGuiApplication::platformName() == QLatin1String("xcb")
        && QThread::currentThread() == qGuiApp->thread();
}

x11::XcbConnection* ownConnection()
{
    // The app's display, asked on a connection of its own so nothing waits behind Qt's; kept to
    // the end of the process.
    static auto* conn = x11::XcbConnection::open({}).release();
    return conn;
}

// The windows followed for sight, on the app's own connection: the X server's visibility reports
// of each, and every change of the root's children (mapped, moved, restacked). A change of any
// window that might lie over a followed one starts its clear time again; the stacking is asked of
// the server after each batch of reports and at each question.
class Sights {
public:
    struct Sight {
        bool unobscured = false; // the server's last visibility report said so
        std::optional<double> clearSince;
    };

    void watch(uint32_t window)
    {
        auto* conn = ownConnection();
        if (!conn || conn->hasError() || sights_.count(window))
            return;
        xcb_connection_t* c = conn->get();
        if (!notifier_) {
            const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &rootMask);
            notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, qGuiApp);
            QObject::connect(notifier_, &QSocketNotifier::activated, qGuiApp, [this] { drain(); });
        }
        const uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
        // Already viewable when first followed: no report comes until a change, so it starts as
        // unobscured and is judged by the stacking alone.
        auto attributes = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        Sight sight;
        sight.unobscured = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        sights_[window] = sight;
        drain();
    }

    void forget(uint32_t window) { sights_.erase(window); }

    std::optional<double> clearSince(uint32_t window)
    {
        drain();
        const auto it = sights_.find(window);
        if (it == sights_.end())
            return std::nullopt;
        judge(it->first, it->second, nowSeconds());
        return it->second.clearSince;
    }

    // Every report that came, then each followed window judged anew.
    void drain()
    {
        auto* conn = ownConnection();
        if (!conn || conn->hasError())
            return;
        xcb_connection_t* c = conn->get();
        for (int round = 0; round < 4; ++round) { // judging asks the server; what came meanwhile is read too
            bool any = false;
            const double at = nowSeconds();
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                any = true;
                note(*conn, event, at);
                std::free(event);
            }
            if (!any)
                break;
            for (auto& [window, sight] : sights_)
                judge(window, sight, at);
        }
    }

private:
    // A report: the window it is about, and whether it may have put something over a followed one.
    void note(x11::XcbConnection& conn, const xcb_generic_event_t* event, double at)
    {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_VISIBILITY_NOTIFY) {
            const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
            if (const auto it = sights_.find(v->window); it != sights_.end()) {
                it->second.unobscured = v->state == XCB_VISIBILITY_UNOBSCURED;
                if (!it->second.unobscured)
                    it->second.clearSince.reset();
            }
            return;
        }
        uint32_t other = 0;
        std::optional<xcb_rectangle_t> place;
        switch (type) {
        case XCB_MAP_NOTIFY:
            other = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            other = e->window;
            place = xcb_rectangle_t { e->x, e->y, uint16_t(e->width + 2 * e->border_width),
                uint16_t(e->height + 2 * e->border_width) };
            break;
        }
        case XCB_CIRCULATE_NOTIFY:
            other = reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window;
            break;
        case XCB_REPARENT_NOTIFY:
            other = reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window;
            break;
        default:
            return;
        }
        for (auto& [window, sight] : sights_) {
            if (!sight.clearSince)
                continue;
            const uint32_t top = topOf(conn, window);
            if (other == window || other == top)
                continue; // the followed window itself moved: judged by the stacking below
            const auto mine = rectOf(conn, top);
            const auto theirs = place ? place : rectOf(conn, other);
            // A window gone before it could be asked may have been anywhere.
            if (!mine || !theirs || overlap(*mine, *theirs))
                sight.clearSince.reset();
        }
        (void)at;
    }

    void judge(uint32_t window, Sight& sight, double at)
    {
        auto* conn = ownConnection();
        const bool clear = conn && !conn->hasError() && sight.unobscured && nothingOver(*conn, window);
        if (!clear)
            sight.clearSince.reset();
        else if (!sight.clearSince)
            sight.clearSince = at;
    }

    static bool overlap(const xcb_rectangle_t& a, const xcb_rectangle_t& b)
    {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }

    // The child of the root that holds `window` (its window manager's frame, or itself).
    static uint32_t topOf(x11::XcbConnection& conn, uint32_t window)
    {
        xcb_connection_t* c = conn.get();
        uint32_t at = window;
        for (int depth = 0; depth < 16; ++depth) {
            auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
            if (!tree)
                return 0;
            if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
                return at;
            at = tree->parent;
        }
        return 0;
    }

    // A child of the root's outer rectangle in root coordinates.
    static std::optional<xcb_rectangle_t> rectOf(x11::XcbConnection& conn, uint32_t window)
    {
        xcb_connection_t* c = conn.get();
        auto g = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        if (!g)
            return std::nullopt;
        return xcb_rectangle_t { g->x, g->y, uint16_t(g->width + 2 * g->border_width),
            uint16_t(g->height + 2 * g->border_width) };
    }

    // The compositing manager's overlay, which lies over every window by design: not a cover.
    static uint32_t compositeOverlay(x11::XcbConnection& conn)
    {
        if (!conn.hasComposite())
            return 0;
        xcb_connection_t* c = conn.get();
        int screen = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++screen)
            if (it.data->root == conn.root())
                break;
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        auto owner = x11::takeReply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, conn.atom(name.c_str())), nullptr));
        if (!owner || owner->owner == XCB_WINDOW_NONE)
            return 0; // no compositing manager: asking would make the overlay
        auto overlay = x11::takeReply(xcb_composite_get_overlay_window_reply(
            c, xcb_composite_get_overlay_window(c, conn.root()), nullptr));
        if (!overlay)
            return 0;
        xcb_composite_release_overlay_window(c, conn.root());
        return overlay->overlay_win;
    }

    // Whether `window` is viewable and no viewable window above it in the stacking order lies
    // over any part of it.
    static bool nothingOver(x11::XcbConnection& conn, uint32_t window)
    {
        xcb_connection_t* c = conn.get();
        auto own = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!own || own->map_state != XCB_MAP_STATE_VIEWABLE)
            return false;
        const uint32_t top = topOf(conn, window);
        const auto mine = top ? rectOf(conn, top) : std::nullopt;
        auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
        if (!mine || !tree)
            return false;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        const auto at = std::find(children, children + count, top); // bottom first
        if (at == children + count)
            return false;
        const uint32_t overlay = compositeOverlay(conn);
        std::vector<xcb_window_t> above(at + 1, children + count);
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        std::vector<xcb_get_geometry_cookie_t> geometry;
        for (const xcb_window_t w : above) {
            attributes.push_back(xcb_get_window_attributes(c, w));
            geometry.push_back(xcb_get_geometry(c, w));
        }
        bool clear = true;
        for (size_t k = 0; k < above.size(); ++k) {
            auto a = x11::takeReply(xcb_get_window_attributes_reply(c, attributes[k], nullptr));
            auto g = x11::takeReply(xcb_get_geometry_reply(c, geometry[k], nullptr));
            if (!a || !g || above[k] == overlay)
                continue; // gone since the tree was read
            if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            const xcb_rectangle_t theirs { g->x, g->y, uint16_t(g->width + 2 * g->border_width),
                uint16_t(g->height + 2 * g->border_width) };
            if (overlap(*mine, theirs))
                clear = false;
        }
        return clear;
    }

    std::map<uint32_t, Sight> sights_;
    QSocketNotifier* notifier_ = nullptr;
};

Sights& sights()
{
    static auto* all = new Sights; // lives to the end of the process, as its connection does
    return *all;
}

} // namespace

void PointerSources::watch()
{
    if (!onXcb())
        return;
    static const bool installed = [] {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        const xcb_query_extension_reply_t* ext = c ? xcb_get_extension_data(c, &xcb_input_id) : nullptr;
        if (!ext || !ext->present)
            return false;
        releases()->opcode = ext->major_opcode;
        qGuiApp->installNativeEventFilter(releases());
        return true;
    }();
    (void)installed;
}

std::optional<PointerSources::Release> PointerSources::releaseOn(uint32_t window, uint32_t xTime, int button)
{
    if (!onXcb())
        return std::nullopt;
    auto* r = releases();
    const size_t kept = std::min(r->next, r->seen.size());
    for (size_t back = kept; back >= 1; --back) { // oldest first
        Seen& s = r->seen[(r->next - back) % r->seen.size()];
        if (s.taken || s.window != window)
            continue;
        s.taken = true; // handled before this one, or this one
        if (s.time == xTime && int(s.button) == button)
            return s.release;
    }
    return std::nullopt;
}

InputSourceKind PointerSources::kindOf(uint16_t deviceId)
{
    if (!onXcb())
        return InputSourceKind::unknown;
    auto* conn = ownConnection();
    if (!conn || conn->hasError())
        return InputSourceKind::unknown;
    InputSourceKind kind = InputSourceKind::unknown;
    switch (x11::inputDeviceKind(*conn, deviceId)) {
    case x11::InputDeviceKind::physical:
        kind = InputSourceKind::physical;
        break;
    case x11::InputDeviceKind::xtest:
        kind = InputSourceKind::synthetic;
        break;
    case x11::InputDeviceKind::master:
    case x11::InputDeviceKind::unknown:
        break;
    }
    sights().drain(); // reports that came in while it waited for the answer
    return kind;
}

void PointerSources::watchSight(uint32_t window)
{
    if (onXcb() && window)
        sights().watch(window);
}

void PointerSources::forget(uint32_t window)
{
    if (onXcb())
        sights().forget(window);
}

std::optional<double> PointerSources::clearSince(uint32_t window)
{
    if (!onXcb())
        return std::nullopt;
    return sights().clearSince(window);
}

} // namespace kovra::platform
