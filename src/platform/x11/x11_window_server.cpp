// WindowServer over EWMH: the manager's stacking list (front first), _NET_WM_PID (else the
// X-Resource owner), window types and states mapped to layers, WM_TRANSIENT_FOR as the owner,
// WM_NORMAL_HINTS' minimum size. Requests are client messages to the root window. A thread of
// its own, on a second connection, watches the root's structure and properties (and each listed
// window's properties) and calls the change handler once per burst of events.
#include "platform/window_server.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace kovra::platform {

int64_t windowServerLevel(
    const std::vector<std::string>& types, const std::vector<std::string>& states, bool overrideRedirect)
{
    auto has = [](const std::vector<std::string>& list, const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (has(types, "DESKTOP"))
        return -2000;
    if (overrideRedirect)
        return 25;
    for (const char* popup :
        { "NOTIFICATION", "TOOLTIP", "POPUP_MENU", "DROPDOWN_MENU", "COMBO", "DND", "SPLASH" }) {
        if (has(types, popup))
            return 25;
    }
    if (has(types, "DOCK"))
        return 20;
    for (const char* panel : { "UTILITY", "TOOLBAR", "MENU" }) {
        if (has(types, panel))
            return 3;
    }
    if (has(states, "ABOVE"))
        return 3;
    if (has(states, "BELOW"))
        return -1;
    return 0;
}

namespace {

// The notices' side, on a connection of its own: shared with its thread, so it outlives the
// facility when the facility ends from inside a notice.
class Watcher {
public:
    explicit Watcher(std::unique_ptr<x11::XcbConnection> events)
        : events_(std::move(events))
    {
        if (pipe(wake_) != 0)
            wake_[0] = wake_[1] = -1;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(events_->get(), events_->root(), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(events_->get());
    }
    ~Watcher()
    {
        for (int fd : wake_) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void stop()
    {
        stop_ = true;
        wake();
    }
    void setHandler(std::function<void()> handler)
    {
        std::lock_guard guard(handlerLock_);
        handler_ = std::move(handler);
    }

    // Title and state changes are properties of the client windows themselves.
    void noteWatched(const std::vector<uint32_t>& ids)
    {
        std::lock_guard guard(watchLock_);
        for (uint32_t id : ids) {
            if (watched_.insert(id).second)
                toWatch_.push_back(id);
        }
        if (!toWatch_.empty() && wake_[1] >= 0) {
            const char b = 0;
            [[maybe_unused]] auto n = write(wake_[1], &b, 1);
        }
    }

    void run()
    {
        xcb_connection_t* c = events_->get();
        while (!stop_ && !events_->hasError()) {
            std::vector<uint32_t> fresh;
            {
                std::lock_guard guard(watchLock_);
                fresh.swap(toWatch_);
            }
            for (uint32_t id : fresh) {
                const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, &mask);
            }
            if (!fresh.empty())
                xcb_flush(c);
            pollfd fds[2] = { { xcb_get_file_descriptor(c), POLLIN, 0 }, { wake_[0], POLLIN, 0 } };
            if (poll(fds, wake_[0] >= 0 ? 2 : 1, 1000) < 0)
                continue;
            if (fds[1].revents & POLLIN) {
                char buffer[64];
                [[maybe_unused]] auto n = read(wake_[0], buffer, sizeof buffer);
            }
            bool any = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                const uint8_t type = event->response_type & 0x7f;
                if (type == XCB_DESTROY_NOTIFY) {
                    std::lock_guard guard(watchLock_);
                    watched_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
                }
                if (type != 0)
                    any = true;
                std::free(event);
            }
            if (!any)
                continue;
            std::function<void()> handler;
            {
                std::lock_guard guard(handlerLock_);
                handler = handler_;
            }
            if (handler)
                handler();
        }
    }

private:
    void wake()
    {
        if (wake_[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] auto n = write(wake_[1], &b, 1);
        }
    }
    std::unique_ptr<x11::XcbConnection> events_;
    std::mutex handlerLock_;
    std::function<void()> handler_;
    std::mutex watchLock_;
    std::set<uint32_t> watched_;
    std::vector<uint32_t> toWatch_;
    int wake_[2] = { -1, -1 };
    std::atomic<bool> stop_ { false };
};

class X11WindowServer final : public WindowServer {
public:
    X11WindowServer(std::unique_ptr<x11::XcbConnection> conn, std::unique_ptr<x11::XcbConnection> events,
        std::string display)
        : display_(std::move(display))
        , conn_(std::move(conn))
        , watcher_(std::make_shared<Watcher>(std::move(events)))
    {
        thread_ = std::thread([watcher = watcher_] { watcher->run(); });
    }

    ~X11WindowServer() override
    {
        watcher_->stop();
        // The last holder may let go from inside a notice: the thread then ends on its own,
        // keeping what it uses.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }

    std::string backendName() const override { return "x11"; }

    std::optional<std::vector<ServerWindow>> windows() override
    {
        std::lock_guard guard(lock_);
        if (conn_->hasError())
            return std::nullopt;
        auto stacking
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        if (!stacking)
            return std::nullopt;
        std::vector<ServerWindow> out;
        for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
            if (auto w = describe(*it); w && w->level > -2000)
                out.push_back(std::move(*w));
        }
        noteWatched(*stacking);
        return out;
    }

    std::optional<ServerWindow> window(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        return describe(windowId);
    }

    std::optional<uint32_t> focusedWindow() override
    {
        std::lock_guard guard(lock_);
        xcb_connection_t* c = conn_->get();
        auto focus = x11::takeReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        auto clients = conn_->cardinals(conn_->root(), conn_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        if (focus && clients && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT) {
            const std::set<uint32_t> listed(clients->begin(), clients->end());
            // The focus may sit on a child of the client (a toolkit's focus proxy): walk up.
            xcb_window_t w = focus->focus;
            for (int depth = 0; depth < 32 && w && w != conn_->root(); ++depth) {
                if (listed.contains(w))
                    return w;
                auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
                if (!tree)
                    break;
                w = tree->parent;
            }
        }
        auto active = conn_->cardinals(conn_->root(), conn_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        if (active && !active->empty() && (*active)[0] != 0 && focus
            && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT)
            return (*active)[0];
        return std::nullopt;
    }

    std::optional<int32_t> processAt(double x, double y) override
    {
        std::lock_guard guard(lock_);
        xcb_connection_t* c = conn_->get();
        const int16_t rx = int16_t(std::clamp(x, -32768.0, 32767.0));
        const int16_t ry = int16_t(std::clamp(y, -32768.0, 32767.0));
        auto top = x11::takeReply(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, conn_->root(), conn_->root(), rx, ry), nullptr));
        if (!top || !top->child)
            return std::nullopt;
        auto clients = conn_->cardinals(conn_->root(), conn_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        const std::set<uint32_t> listed
            = clients ? std::set<uint32_t>(clients->begin(), clients->end()) : std::set<uint32_t> {};
        // A manager's frame holds the client a few levels down; anything else stands for itself.
        std::vector<xcb_window_t> level { top->child };
        for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
            std::vector<xcb_window_t> next;
            for (xcb_window_t w : level) {
                if (listed.contains(w)) {
                    auto described = describe(w);
                    return described && described->processId > 0
                        ? std::optional<int32_t>(described->processId)
                        : std::nullopt;
                }
                auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
                if (tree) {
                    const xcb_window_t* children = xcb_query_tree_children(tree.get());
                    next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
                }
            }
            level.swap(next);
        }
        const int32_t owner = x11::processOwningWindow(*conn_, top->child);
        return owner > 0 ? std::optional<int32_t>(owner) : std::nullopt;
    }

    bool activate(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        // Source 2: a pager's request, which managers grant without focus-stealing checks.
        conn_->rootMessage(windowId, "_NET_ACTIVE_WINDOW", { 2, XCB_CURRENT_TIME, 0 });
        xcb_flush(conn_->get());
        return true;
    }

    bool moveResize(uint32_t windowId, const CaptureRect& frame) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        const auto x = int32_t(std::clamp(frame.x, -32768.0, 32767.0));
        const auto y = int32_t(std::clamp(frame.y, -32768.0, 32767.0));
        const auto w = uint32_t(std::clamp(frame.width, 1.0, 32767.0));
        const auto h = uint32_t(std::clamp(frame.height, 1.0, 32767.0));
        constexpr uint32_t staticGravity = 10;
        constexpr uint32_t xywh = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
        constexpr uint32_t fromPager = 2u << 12;
        conn_->rootMessage(windowId, "_NET_MOVERESIZE_WINDOW",
            { staticGravity | xywh | fromPager, uint32_t(x), uint32_t(y), w, h });
        xcb_flush(conn_->get());
        return true;
    }

    bool minimize(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        conn_->rootMessage(windowId, "WM_CHANGE_STATE", { 3 /* IconicState */ });
        xcb_flush(conn_->get());
        return true;
    }

    bool close(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        conn_->rootMessage(windowId, "_NET_CLOSE_WINDOW", { XCB_CURRENT_TIME, 2 });
        xcb_flush(conn_->get());
        return true;
    }

    bool toggleMaximized(uint32_t windowId) override
    {
        std::lock_guard guard(lock_);
        if (!conn_->windowExists(windowId))
            return false;
        conn_->rootMessage(windowId, "_NET_WM_STATE",
            { 2 /* toggle */, conn_->atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                conn_->atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2 });
        xcb_flush(conn_->get());
        return true;
    }

    bool sendPointer(uint32_t windowId, int type, double x, double y, int button) override
    {
        std::lock_guard guard(lock_);
        xcb_connection_t* c = conn_->get();
        const int16_t rx = int16_t(std::clamp(x, -32768.0, 32767.0));
        const int16_t ry = int16_t(std::clamp(y, -32768.0, 32767.0));
        // The deepest child under the point receives it, as the server would pick.
        xcb_window_t target = windowId;
        int16_t wx = 0, wy = 0;
        for (int depth = 0; depth < 16; ++depth) {
            auto t = x11::takeReply(xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, conn_->root(), target, rx, ry), nullptr));
            if (!t)
                return false;
            wx = t->dst_x;
            wy = t->dst_y;
            if (!t->child)
                break;
            target = t->child;
        }
        xcb_button_press_event_t event {};
        event.response_type = uint8_t(type);
        event.detail = type == XCB_MOTION_NOTIFY ? 0 : uint8_t(button);
        event.time = XCB_CURRENT_TIME;
        event.root = conn_->root();
        event.event = target;
        event.root_x = rx;
        event.root_y = ry;
        event.event_x = wx;
        event.event_y = wy;
        event.same_screen = 1;
        const uint32_t mask = type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS
            : type == XCB_BUTTON_RELEASE               ? XCB_EVENT_MASK_BUTTON_RELEASE
                                                       : XCB_EVENT_MASK_POINTER_MOTION;
        xcb_send_event(c, 1, target, mask, reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        return true;
    }

    bool sendKey(uint32_t windowId, uint8_t keycode, uint16_t state, bool press) override
    {
        std::lock_guard guard(lock_);
        xcb_connection_t* c = conn_->get();
        // The window's own focus child when it has one inside, else the window itself.
        xcb_window_t target = windowId;
        if (auto f = x11::takeReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr))) {
            for (xcb_window_t w = f->focus; w > XCB_INPUT_FOCUS_POINTER_ROOT && w != conn_->root();) {
                if (w == windowId) {
                    target = f->focus;
                    break;
                }
                auto tree = x11::takeReply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
                if (!tree)
                    break;
                w = tree->parent;
            }
        }
        xcb_key_press_event_t event {};
        event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        event.detail = keycode;
        event.time = XCB_CURRENT_TIME;
        event.root = conn_->root();
        event.event = target;
        event.child = XCB_NONE;
        event.state = state;
        event.same_screen = 1;
        const uint32_t mask = press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
        const auto cookie = xcb_send_event_checked(c, 1, target, mask, reinterpret_cast<const char*>(&event));
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
            xcb_request_check(c, cookie), &std::free);
        return !error;
    }

    bool waitForClient(uint32_t windowId, std::chrono::milliseconds limit) override
    {
        // A connection of its own: the answer comes to the root window as an event.
        auto own = x11::XcbConnection::open(display_);
        if (!own)
            return false;
        xcb_connection_t* c = own->get();
        const xcb_atom_t protocols = own->atom("WM_PROTOCOLS");
        const xcb_atom_t ping = own->atom("_NET_WM_PING");
        const auto offered = own->cardinals(windowId, protocols, XCB_ATOM_ATOM);
        if (!offered || std::find(offered->begin(), offered->end(), ping) == offered->end())
            return false;
        // Programs answer with either mask (toolkits differ); the manager holds the redirect.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, own->root(), XCB_CW_EVENT_MASK, &mask);
        static std::atomic<uint32_t> stamps { 1 };
        const uint32_t stamp = stamps.fetch_add(1);
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = windowId;
        event.type = protocols;
        event.data.data32[0] = ping;
        event.data.data32[1] = stamp;
        event.data.data32[2] = windowId;
        xcb_send_event(c, 0, windowId, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !own->hasError()) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                bool answered = false;
                if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
                    answered = m->data.data32[0] == ping && m->data.data32[1] == stamp;
                }
                std::free(ev);
                if (answered)
                    return true;
            }
            pollfd p { xcb_get_file_descriptor(c), POLLIN, 0 };
            poll(&p, 1, 10);
        }
        return false;
    }

    void setChangeHandler(std::function<void()> handler) override
    {
        watcher_->setHandler(std::move(handler));
    }

private:
    std::optional<ServerWindow> describe(uint32_t id)
    {
        auto top = x11::describeWindow(*conn_, id);
        if (!top)
            return std::nullopt;
        ServerWindow w;
        w.windowId = id;
        w.processId = top->processId > 0 ? top->processId : x11::processOwningWindow(*conn_, id);
        w.title = top->info.title.value_or("");
        w.className = top->info.owningApplication ? top->info.owningApplication->applicationName : "";
        w.frame = top->info.frame;
        w.level = windowServerLevel(
            top->layerFacts.windowTypes, top->layerFacts.states, top->layerFacts.overrideRedirect);
        w.mapped = top->info.isOnScreen;
        const auto& states = top->layerFacts.states;
        w.minimized = std::find(states.begin(), states.end(), "HIDDEN") != states.end();
        if (auto wmState = conn_->cardinals(id, conn_->atom("WM_STATE"), conn_->atom("WM_STATE"));
            wmState && !wmState->empty() && (*wmState)[0] == 3)
            w.minimized = true;
        if (auto owner = conn_->cardinals(id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
            owner && !owner->empty() && (*owner)[0] != 0 && (*owner)[0] != id && (*owner)[0] != conn_->root())
            w.transientFor = (*owner)[0];
        if (auto opacity = conn_->cardinals(id, conn_->atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL);
            opacity && !opacity->empty())
            w.alpha = double((*opacity)[0]) / double(0xFFFFFFFFu);
        if (auto hints = conn_->cardinals(id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
            hints && hints->size() >= 7 && ((*hints)[0] & (1u << 4) /* PMinSize */))
            w.minimumSize = std::make_pair(int((*hints)[5]), int((*hints)[6]));
        return w;
    }

    void noteWatched(const std::vector<uint32_t>& ids) { watcher_->noteWatched(ids); }

    std::mutex lock_;
    std::string display_;
    std::unique_ptr<x11::XcbConnection> conn_;
    std::shared_ptr<Watcher> watcher_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<WindowServer> makeWindowServer(WindowServerBackend backend, const std::string& displayName)
{
    if (backend == WindowServerBackend::sim)
        return std::make_shared<SimWindowServer>();
    auto conn = x11::XcbConnection::open(displayName);
    auto events = x11::XcbConnection::open(displayName);
    if (!conn || !events)
        return nullptr;
    return std::make_shared<X11WindowServer>(std::move(conn), std::move(events), displayName);
}

} // namespace kovra::platform
