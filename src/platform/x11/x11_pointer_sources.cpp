#include "platform/monotonic_clock.h"
#include "platform/pointer_sources.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_input_devices.h"
#include "platform/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/composite.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>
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
    bool press = false;
    bool xinput2 = false; // an XInput 2 event (a core event reaches the app only when sent)
    bool sent = false; // marked by the server as sent by a client (XSendEvent)
    uint16_t sourceDevice = 0; // the XInput 2 source (slave) device; 0 for a core event
    double seenAt = 0;
    bool touch = false; // a touchscreen's touch that Qt turns into a click (its begin and end)
};

// The last presses and releases: Qt hands its windows what it read in the order it read it, soon
// after. A click is known by its window, button and the times of its press and release; an event
// of another kind with the same stamp (a client's sent copy of the hand's click) makes it unknown.
class ButtonEvents final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            // A core event: the app selects XInput 2 on its windows, so it comes from a client.
            const auto* core = reinterpret_cast<const xcb_button_press_event_t*>(event);
            keep({ core->event, core->time, core->detail, type == XCB_BUTTON_PRESS, false,
                (event->response_type & 0x80) != 0, 0, nowSeconds() });
            return false;
        }
        if (type != XCB_GE_GENERIC)
            return false;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (ge->extension == opcode
            && (ge->event_type == XCB_INPUT_TOUCH_BEGIN || ge->event_type == XCB_INPUT_TOUCH_END)) {
            // A touchscreen's touch: Qt makes a left click of the one that moves the pointer, with
            // its begin's and end's times. The master's copy counts, as for a button.
            const auto* e = reinterpret_cast<const xcb_input_touch_begin_event_t*>(event);
            if (e->deviceid != e->sourceid
                && (e->flags & XCB_INPUT_TOUCH_EVENT_FLAGS_TOUCH_EMULATING_POINTER))
                keep({ e->event, e->time, 1, ge->event_type == XCB_INPUT_TOUCH_BEGIN, true, false,
                    e->sourceid, nowSeconds(), true });
            return false;
        }
        if (ge->extension != opcode
            || (ge->event_type != XCB_INPUT_BUTTON_PRESS && ge->event_type != XCB_INPUT_BUTTON_RELEASE))
            return false;
        // The filter sees xcb's own layout of the event (the full sequence number in place). Qt
        // hears of one press from the master pointer and from its slave: the master's copy counts.
        const auto* e = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
        if (e->deviceid == e->sourceid)
            return false;
        keep({ e->event, e->time, e->detail, ge->event_type == XCB_INPUT_BUTTON_PRESS, true, false,
            e->sourceid, nowSeconds() });
        return false; // Qt handles it as ever
    }

    void keep(const Seen& event)
    {
        seen[next % seen.size()] = event;
        ++next;
    }

    // The one event of each stamp, or none when it is missing or not alone.
    std::optional<PointerSources::Click> click(
        uint32_t window, uint32_t pressTime, uint32_t releaseTime, uint32_t button) const
    {
        const size_t kept = std::min(next, seen.size());
        std::optional<Seen> press, release;
        for (size_t k = 0; k < kept; ++k) {
            const Seen& s = seen[k];
            if (s.window != window || s.button != button || s.time != (s.press ? pressTime : releaseTime))
                continue;
            auto& slot = s.press ? press : release;
            if (slot)
                return std::nullopt; // two events of one stamp: which Qt handed on is not known
            slot = s;
        }
        if (!press || !release || !press->xinput2 || !release->xinput2 || press->sent || release->sent
            || press->sourceDevice != release->sourceDevice || press->touch != release->touch)
            return std::nullopt;
        return PointerSources::Click { release->sourceDevice, release->seenAt, press->touch };
    }

    uint8_t opcode = 0;
    std::array<Seen, 32> seen {};
    size_t next = 0;
};

ButtonEvents* buttonEvents()
{
    static auto* filter = new ButtonEvents; // installed once for the process, never removed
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
// of each, the changes of each itself (moved, resized, restacked, reparented, reshaped, a child
// window made or mapped in it), every change of the root's children (mapped, moved, restacked) and
// of the compositing manager's selection. A change of a followed window itself, of the compositing
// manager, or of any window that might lie over a followed one starts its clear time again; the
// stacking, the window's shape and children and the compositing manager are asked of the server
// after each batch of reports and at each question.
class Sights {
public:
    // A move of the pointer on a followed window: by its source device's own motion (an XInput 2
    // raw motion of that device came with it), or not (a warp: the server says it came from the
    // device that moved last, with no raw motion).
    struct Move {
        uint32_t time = 0;
        uint16_t source = 0;
        bool byDevice = false;
    };
    struct Sight {
        bool unobscured = false; // the server's last visibility report said so
        uint32_t compositor = 0; // the compositing manager's selection owner when first followed
        std::optional<double> clearSince;
        uint32_t cover = 0; // what lay over it at the last look (kNotInSight: not viewable)
        std::function<void(uint32_t)> covered;
        std::function<void(uint32_t)> pressTaken;
        double followedAt = 0;
        std::deque<Move> moves; // the pointer's last moves on it, oldest first
    };

    void watch(
        uint32_t window, std::function<void(uint32_t)> covered, std::function<void(uint32_t)> pressTaken)
    {
        auto* conn = ownConnection();
        if (!conn || conn->hasError() || sights_.count(window))
            return;
        xcb_connection_t* c = conn->get();
        if (!notifier_) {
            const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &rootMask);
            if (const auto* shape = xcb_get_extension_data(c, &xcb_shape_id); shape && shape->present)
                shapeEvent_ = shape->first_event + XCB_SHAPE_NOTIFY;
            if (const auto* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
                fixes && fixes->present && conn->hasXfixes()) {
                selectionEvent_ = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
                xcb_xfixes_select_selection_input(c, conn->root(), conn->compositorSelection(),
                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                        | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                        | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            }
            // The windows the app makes carry the ids of Qt's connection.
            if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
                x11 && x11->connection()) {
                const xcb_setup_t* setup = xcb_get_setup(x11->connection());
                ownIdBase_ = setup->resource_id_base;
                ownIdMask_ = setup->resource_id_mask;
            }
            // The devices' own motion and presses, wherever they go, and every change of a device's
            // properties.
            if (const auto* xi = xcb_get_extension_data(c, &xcb_input_id); xi && xi->present
                && x11::takeReply(
                    xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr))) {
                xiOpcode_ = xi->major_opcode;
                selectInput(c, conn->root(), XCB_INPUT_DEVICE_ALL,
                    XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS
                        | XCB_INPUT_XI_EVENT_MASK_RAW_TOUCH_BEGIN | XCB_INPUT_XI_EVENT_MASK_PROPERTY);
            }
            notifier_ = new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, qGuiApp);
            QObject::connect(notifier_, &QSocketNotifier::activated, qGuiApp, [this] { drain(); });
        }
        const uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY
            | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
        if (shapeEvent_)
            xcb_shape_select_input(c, window, 1);
        if (xiOpcode_)
            selectInput(c, window, XCB_INPUT_DEVICE_ALL_MASTER, XCB_INPUT_XI_EVENT_MASK_MOTION);
        // Already viewable when first followed: no report comes until a change, so it starts as
        // unobscured and is judged by the stacking alone.
        auto attributes = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        drain(); // what came before it (a device's property change) is not of its time
        Sight sight;
        sight.unobscured = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        sight.covered = std::move(covered);
        sight.pressTaken = std::move(pressTaken);
        sight.followedAt = nowSeconds();
        sight.compositor = conn->compositorOwner();
        sights_[window] = sight;
        drain();
    }

    void forget(uint32_t window) { sights_.erase(window); }

    PointerSources::PointerRoad road(uint32_t window, uint16_t device, uint32_t pressTime, bool touch)
    {
        using Road = PointerSources::PointerRoad;
        auto* conn = ownConnection();
        if (!conn || conn->hasError() || !xiOpcode_)
            return Road::moved; // cannot be told
        // A round trip: every report of what came before the press is in.
        xcb_connection_t* c = conn->get();
        x11::takeReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        drain();
        const auto it = sights_.find(window);
        if (it == sights_.end())
            return Road::moved;
        if (const auto changed = propertyChangedAt_.find(device);
            changed != propertyChangedAt_.end() && changed->second >= it->second.followedAt)
            return Road::deviceChanged;
        // A touch lands where the finger is, not where the pointer was: it is the device's own when
        // that touchscreen's raw touch began then (XTEST makes no touches).
        if (touch)
            return std::any_of(rawTouches_.begin(), rawTouches_.end(),
                       [&](const Move& m) {
                           return m.source == device && uint32_t(pressTime - m.time) <= kRawToMoveMs;
                       })
                ? Road::byDevice
                : Road::moved;
        // The last move at or before the press (server milliseconds; a later one is the hand
        // going on after the click). None: it has not moved on the window since it was followed.
        const auto& moves = it->second.moves;
        for (auto m = moves.rbegin(); m != moves.rend(); ++m)
            if (int32_t(pressTime - m->time) >= 0) {
                if (!m->byDevice || m->source != device)
                    return Road::moved;
                break;
            }
        return cursorHidden(*conn) ? Road::cursorHidden : Road::byDevice;
    }

    // Whether another program has hidden the pointer's image (XFixes HideCursor): the server keeps
    // each hiding as a resource of the client that asked, which the X-Resource extension counts
    // by type. This process's own connections apart; unknown (no XRes) counts as not hidden.
    static bool cursorHidden(x11::XcbConnection& conn)
    {
        xcb_connection_t* c = conn.get();
        const xcb_atom_t hiding = conn.atom("XFixesCursorHideCount");
        auto clients = x11::takeReply(xcb_res_query_clients_reply(c, xcb_res_query_clients(c), nullptr));
        if (!clients || !hiding)
            return false;
        std::vector<xcb_res_query_client_resources_cookie_t> cookies;
        std::vector<uint32_t> bases;
        for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem;
             xcb_res_client_next(&it)) {
            bases.push_back(it.data->resource_base);
            cookies.push_back(xcb_res_query_client_resources(c, it.data->resource_base));
        }
        std::vector<uint32_t> hiders;
        for (size_t k = 0; k < cookies.size(); ++k) {
            auto resources = x11::takeReply(xcb_res_query_client_resources_reply(c, cookies[k], nullptr));
            if (!resources)
                continue;
            for (auto it = xcb_res_query_client_resources_types_iterator(resources.get()); it.rem;
                 xcb_res_type_next(&it))
                if (it.data->resource_type == hiding && it.data->count > 0)
                    hiders.push_back(bases[k]);
        }
        // A hiding of this process's own counts as none; a client whose process cannot be told
        // counts as another's.
        for (const uint32_t base : hiders)
            if (x11::processOwningWindow(conn, base) != int32_t(::getpid()))
                return true;
        return false;
    }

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
                note(*conn, event);
                std::free(event);
            }
            if (!any)
                break;
            for (auto& [window, sight] : sights_)
                judge(window, sight, at);
        }
    }

private:
    // A report: the window it is about, and whether it may have changed what the person sees of a
    // followed one.
    void note(x11::XcbConnection& conn, const xcb_generic_event_t* event)
    {
        if (!x11::fromServer(event))
            return; // another client's copy ("unobscured", "moved") says nothing of the panel
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_GE_GENERIC) {
            noteInput(reinterpret_cast<const xcb_ge_generic_event_t*>(event));
            return;
        }
        if (type == XCB_VISIBILITY_NOTIFY) {
            const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
            if (const auto it = sights_.find(v->window); it != sights_.end()) {
                it->second.unobscured = v->state == XCB_VISIBILITY_UNOBSCURED;
                if (!it->second.unobscured)
                    it->second.clearSince.reset();
            }
            return;
        }
        if (selectionEvent_ && type == selectionEvent_) {
            for (auto& [window, sight] : sights_)
                sight.clearSince.reset(); // the compositing manager changed hands: the picture may have
            return;
        }
        if (shapeEvent_ && type == shapeEvent_) {
            const uint32_t shaped = reinterpret_cast<const xcb_shape_notify_event_t*>(event)->affected_window;
            if (const auto it = sights_.find(shaped); it != sights_.end())
                it->second.clearSince.reset();
            else if (ancestors_.count(shaped))
                forAll([](Sight& sight) { sight.clearSince.reset(); }); // a frame reshaped
            return;
        }
        uint32_t other = 0;
        uint32_t reportedOn = 0; // the window whose (sub)structure the report is of
        std::optional<xcb_rectangle_t> place;
        switch (type) {
        case XCB_CREATE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
            other = e->window;
            reportedOn = e->parent;
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            other = e->window;
            reportedOn = e->event;
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            other = e->window;
            reportedOn = e->event;
            place = xcb_rectangle_t { e->x, e->y, uint16_t(e->width + 2 * e->border_width),
                uint16_t(e->height + 2 * e->border_width) };
            break;
        }
        case XCB_CIRCULATE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_circulate_notify_event_t*>(event);
            other = e->window;
            reportedOn = e->event;
            break;
        }
        case XCB_REPARENT_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
            other = e->window;
            reportedOn = e->event;
            break;
        }
        default:
            return;
        }
        if (reportedOn != conn.root() && ancestors_.count(reportedOn)) {
            // Inside a frame: a window made, mapped, moved or restacked there may lie over the panel.
            forAll([](Sight& sight) { sight.clearSince.reset(); });
            return;
        }
        for (auto& [window, sight] : sights_) {
            if (!sight.clearSince)
                continue;
            // The followed window itself moved, changed size or place in the stacking, or got a new
            // parent; or a window was made, mapped or changed inside it: the person must see it
            // rest as it is again.
            if (other == window || (reportedOn == window && other != window)) {
                sight.clearSince.reset();
                continue;
            }
            const uint32_t top = topOf(conn, window);
            if (other == top) {
                sight.clearSince.reset(); // its window manager's frame moved or was restacked
                continue;
            }
            if (type == XCB_CREATE_NOTIFY)
                continue; // a new window elsewhere lies over nothing until it is mapped
            const auto mine = rectOf(conn, top);
            const auto theirs = place ? place : rectOf(conn, other);
            // A window gone before it could be asked may have been anywhere.
            if (!mine || !theirs || overlap(*mine, *theirs))
                sight.clearSince.reset();
        }
    }

    static void selectInput(xcb_connection_t* c, xcb_window_t window, uint16_t devices, uint32_t bits)
    {
        struct {
            xcb_input_event_mask_t head;
            uint32_t bits;
        } mask { { devices, 1 }, bits };
        xcb_input_xi_select_events(c, window, 1, &mask.head);
    }

    // A device's raw motion (it moved by itself), a move of the pointer on a followed window, or
    // a change of a device's properties.
    void noteInput(const xcb_ge_generic_event_t* ge)
    {
        if (!xiOpcode_ || ge->extension != xiOpcode_)
            return;
        switch (ge->event_type) {
        case XCB_INPUT_RAW_MOTION: {
            const auto* raw = reinterpret_cast<const xcb_input_raw_motion_event_t*>(ge);
            if (!raw_ || raw_->time != raw->time || raw_->source != raw->sourceid)
                raw_ = Move { raw->time, raw->sourceid, true }; // master and slave copies are one motion
            return;
        }
        case XCB_INPUT_RAW_TOUCH_BEGIN: {
            const auto* raw = reinterpret_cast<const xcb_input_raw_touch_begin_event_t*>(ge);
            rawTouches_.push_back({ raw->time, raw->sourceid, true });
            if (rawTouches_.size() > 16)
                rawTouches_.pop_front();
            return;
        }
        case XCB_INPUT_RAW_BUTTON_PRESS: {
            const auto* raw = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(ge);
            if (lastRawPress_ && lastRawPress_->first == raw->time && lastRawPress_->second == raw->sourceid)
                return; // the master's copy of the slave's press
            lastRawPress_ = std::pair(raw->time, raw->sourceid);
            notePress();
            return;
        }
        case XCB_INPUT_MOTION: {
            const auto* e = reinterpret_cast<const xcb_input_motion_event_t*>(ge);
            const auto it = sights_.find(e->event);
            if (it == sights_.end())
                return;
            // The raw motion of that device that came right before, not yet taken by a move: the
            // device's own (the server may stamp the two a millisecond or so apart). A warp has
            // none: its move comes long after the hand's last raw motion.
            const bool byDevice = raw_ && raw_->byDevice && raw_->source == e->sourceid
                && uint32_t(e->time - raw_->time) <= kRawToMoveMs;
            if (byDevice)
                raw_->byDevice = false;
            auto& moves = it->second.moves;
            moves.push_back({ e->time, e->sourceid, byDevice });
            if (moves.size() > 64)
                moves.pop_front();
            return;
        }
        case XCB_INPUT_PROPERTY: {
            const auto* e = reinterpret_cast<const xcb_input_property_event_t*>(ge);
            propertyChangedAt_[e->deviceid] = nowSeconds();
            return;
        }
        default:
            return;
        }
    }

    // A press somewhere: when the pointer lies on a followed window and the window under it there
    // is another (a cover took the click meant for it), that window is told. Asked where the
    // pointer is now, a moment after the press: a hand moving on at once may be missed.
    void notePress()
    {
        auto* conn = ownConnection();
        if (!conn || conn->hasError())
            return;
        xcb_connection_t* c = conn->get();
        for (auto& [window, sight] : sights_) {
            if (!sight.pressTaken)
                continue;
            auto attributes = x11::takeReply(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
            auto at = x11::takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr));
            auto g = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !at || !at->same_screen
                || !g || at->win_x < 0 || at->win_y < 0 || at->win_x >= g->width || at->win_y >= g->height)
                continue;
            // The deepest window under the pointer, from the root down (InputOnly ones too).
            uint32_t under = conn->root();
            for (int depth = 0; depth < 16; ++depth) {
                auto step = x11::takeReply(xcb_query_pointer_reply(c, xcb_query_pointer(c, under), nullptr));
                if (!step || step->child == XCB_WINDOW_NONE)
                    break;
                under = step->child;
            }
            if (under != window && !holdsWithin(*conn, window, under))
                sight.pressTaken(under);
        }
    }

    // Whether `inner` lies inside `window` (a child of it, at any depth).
    static bool holdsWithin(x11::XcbConnection& conn, uint32_t window, uint32_t inner)
    {
        xcb_connection_t* c = conn.get();
        uint32_t at = inner;
        for (int depth = 0; depth < 16; ++depth) {
            auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
            if (!tree || tree->parent == XCB_WINDOW_NONE)
                return false;
            if (tree->parent == window)
                return true;
            at = tree->parent;
        }
        return false;
    }

    void judge(uint32_t window, Sight& sight, double at)
    {
        auto* conn = ownConnection();
        const uint32_t cover = conn && !conn->hasError() ? over(*conn, window) : kNotInSight;
        const bool clear = cover == 0 && sight.unobscured && asMade(*conn, window, sight);
        if (!clear)
            sight.clearSince.reset();
        else if (!sight.clearSince)
            sight.clearSince = at;
        if (cover == sight.cover)
            return;
        sight.cover = cover;
        if (cover && cover != kNotInSight && sight.covered)
            sight.covered(cover);
    }

    template <typename F> void forAll(F&& f)
    {
        for (auto& entry : sights_)
            f(entry.second);
    }

    // Whether `window` is as the app made it: no child window another client made in it, no shape
    // cutting part of it away, and the compositing manager it was first followed under.
    bool asMade(x11::XcbConnection& conn, uint32_t window, const Sight& sight) const
    {
        if (conn.compositorOwner() != sight.compositor)
            return false;
        xcb_connection_t* c = conn.get();
        if (shapeEvent_) {
            auto g = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
            auto extents = x11::takeReply(
                xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, window), nullptr));
            if (!g || !extents)
                return false;
            const xcb_rectangle_t all { 0, 0, g->width, g->height };
            if ((extents->bounding_shaped && !holds(conn, window, XCB_SHAPE_SK_BOUNDING, all))
                || (extents->clip_shaped && !holds(conn, window, XCB_SHAPE_SK_CLIP, all)))
                return false;
        }
        // Its windows, bounded: the app makes none in a panel of its own.
        std::vector<uint32_t> within { window };
        for (size_t k = 0; k < within.size() && within.size() < 64; ++k) {
            auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, within[k]), nullptr));
            if (!tree)
                return false;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int n = 0; n < xcb_query_tree_children_length(tree.get()); ++n) {
                if (!ownIdMask_ || (children[n] & ~ownIdMask_) != ownIdBase_)
                    return false; // another client's window inside it
                within.push_back(children[n]);
            }
        }
        return true;
    }

    // Whether the shape of `kind` leaves all of `area` (in the window's coordinates) in.
    static bool holds(x11::XcbConnection& conn, uint32_t window, uint8_t kind, const xcb_rectangle_t& area)
    {
        xcb_connection_t* c = conn.get();
        auto rects = x11::takeReply(
            xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, kind), nullptr));
        if (!rects)
            return false;
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(rects.get());
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(rects.get()); ++k)
            if (r[k].x <= area.x && r[k].y <= area.y && r[k].x + r[k].width >= area.x + area.width
                && r[k].y + r[k].height >= area.y + area.height)
                return true;
        return false;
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

    // Whether the X server made `window` itself, not a client: among the root's children, the
    // Composite overlay. Found by its id, as asking for the overlay makes and maps it.
    bool serverMade(uint32_t window) const { return ownIdMask_ && (window & ~ownIdMask_ & 0x1fffffffu) == 0; }

    // Where the X server says `window` lies, in the coordinates of `in`.
    static std::optional<xcb_rectangle_t> placeIn(x11::XcbConnection& conn, uint32_t window, uint32_t in)
    {
        xcb_connection_t* c = conn.get();
        auto g = x11::takeReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        auto at = x11::takeReply(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, in, 0, 0), nullptr));
        if (!g || !at)
            return std::nullopt;
        return xcb_rectangle_t { at->dst_x, at->dst_y, g->width, g->height };
    }

    // Follows a window that holds a followed one below the root (its window manager's frame): what
    // is made, mapped, moved or reshaped in it is heard.
    void followAncestor(x11::XcbConnection& conn, uint32_t ancestor)
    {
        if (!ancestors_.insert(ancestor).second)
            return;
        xcb_connection_t* c = conn.get();
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, ancestor, XCB_CW_EVENT_MASK, &mask);
        if (shapeEvent_)
            xcb_shape_select_input(c, ancestor, 1);
    }

    // What lies over `window` or cuts part of it away, looked at on every level from the window up
    // to the root's child that holds it (its window manager's frame): a viewable window above it
    // in the stacking of the same parent, InputOnly ones included (they take the clicks meant for
    // it), or a holder shaped to leave part of it out. 0 when nothing does; kNotInSight when it
    // is not viewable or its place cannot be read. A compositing manager's overlay is not a cover.
    uint32_t over(x11::XcbConnection& conn, uint32_t window)
    {
        xcb_connection_t* c = conn.get();
        auto own = x11::takeReply(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        if (!own || own->map_state != XCB_MAP_STATE_VIEWABLE)
            return kNotInSight;
        const bool compositing = conn.compositorOwner() != XCB_WINDOW_NONE;
        uint32_t at = window;
        for (int depth = 0; depth < 16; ++depth) {
            auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr));
            if (!tree || tree->parent == XCB_WINDOW_NONE)
                return kNotInSight;
            const uint32_t parent = tree->parent;
            const auto mine = placeIn(conn, window, parent);
            if (!mine)
                return kNotInSight;
            if (parent != conn.root()) {
                followAncestor(conn, parent);
                if (cutsInto(conn, parent, *mine))
                    return parent;
            }
            auto siblings = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
            if (!siblings)
                return kNotInSight;
            const xcb_window_t* children = xcb_query_tree_children(siblings.get());
            const int count = xcb_query_tree_children_length(siblings.get());
            const auto self = std::find(children, children + count, at); // bottom first
            if (self == children + count)
                return kNotInSight;
            std::vector<xcb_window_t> above(self + 1, children + count);
            std::vector<xcb_get_window_attributes_cookie_t> attributes;
            std::vector<xcb_get_geometry_cookie_t> geometry;
            for (const xcb_window_t w : above) {
                attributes.push_back(xcb_get_window_attributes(c, w));
                geometry.push_back(xcb_get_geometry(c, w));
            }
            uint32_t cover = 0;
            for (size_t k = 0; k < above.size(); ++k) {
                auto a = x11::takeReply(xcb_get_window_attributes_reply(c, attributes[k], nullptr));
                auto g = x11::takeReply(xcb_get_geometry_reply(c, geometry[k], nullptr));
                if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE)
                    continue; // gone since the tree was read, or not on the screen
                if (parent == conn.root() && compositing && serverMade(above[k]))
                    continue; // the overlay the compositing manager draws the screen on
                const xcb_rectangle_t theirs { g->x, g->y, uint16_t(g->width + 2 * g->border_width),
                    uint16_t(g->height + 2 * g->border_width) };
                if (!cover && overlap(*mine, theirs))
                    cover = above[k];
            }
            if (cover)
                return cover;
            if (parent == conn.root())
                return 0;
            at = parent;
        }
        return kNotInSight;
    }

    // Whether a shape of `holder` leaves part of `area` (in its coordinates) out.
    bool cutsInto(x11::XcbConnection& conn, uint32_t holder, const xcb_rectangle_t& area) const
    {
        if (!shapeEvent_)
            return false;
        xcb_connection_t* c = conn.get();
        auto extents
            = x11::takeReply(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, holder), nullptr));
        if (!extents)
            return true;
        return (extents->bounding_shaped && !holds(conn, holder, XCB_SHAPE_SK_BOUNDING, area))
            || (extents->clip_shaped && !holds(conn, holder, XCB_SHAPE_SK_CLIP, area));
    }

    static constexpr uint32_t kNotInSight = 0xffffffffu; // no X id has the top bits
    static constexpr uint32_t kRawToMoveMs = 100; // between a raw motion and the move it made, at most
    std::map<uint32_t, Sight> sights_;
    std::set<uint32_t> ancestors_; // the followed windows' holders below the root, once followed
    uint8_t xiOpcode_ = 0; // XInput 2's, 0 without it
    std::optional<Move> raw_; // the last raw motion; byDevice until a move took it
    std::deque<Move> rawTouches_; // the last touches' raw begins, oldest first
    std::optional<std::pair<uint32_t, uint16_t>> lastRawPress_; // its server time and source device
    std::map<uint16_t, double> propertyChangedAt_; // device id: when its properties last changed
    QSocketNotifier* notifier_ = nullptr;
    uint8_t shapeEvent_ = 0; // the Shape extension's ShapeNotify, 0 without the extension
    uint8_t selectionEvent_ = 0; // XFixes' SelectionNotify, 0 without the extension
    uint32_t ownIdBase_ = 0; // the ids of windows Qt's connection makes
    uint32_t ownIdMask_ = 0;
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
        buttonEvents()->opcode = ext->major_opcode;
        qGuiApp->installNativeEventFilter(buttonEvents());
        return true;
    }();
    (void)installed;
}

std::optional<PointerSources::Click> PointerSources::clickOn(
    uint32_t window, uint32_t pressTime, uint32_t releaseTime, int button)
{
    if (!onXcb() || button <= 0)
        return std::nullopt;
    return buttonEvents()->click(window, pressTime, releaseTime, uint32_t(button));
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

void PointerSources::watchSight(uint32_t window, std::function<void(uint32_t cover)> covered,
    std::function<void(uint32_t taker)> pressTaken)
{
    if (onXcb() && window)
        sights().watch(window, std::move(covered), std::move(pressTaken));
}

void PointerSources::forget(uint32_t window)
{
    if (onXcb())
        sights().forget(window);
}

PointerSources::PointerRoad PointerSources::pointerRoad(
    uint32_t window, uint16_t device, uint32_t pressTime, bool touch)
{
    if (!onXcb())
        return PointerRoad::moved;
    return sights().road(window, device, pressTime, touch);
}

std::optional<double> PointerSources::clearSince(uint32_t window)
{
    if (!onXcb())
        return std::nullopt;
    return sights().clearSince(window);
}

} // namespace kovra::platform
