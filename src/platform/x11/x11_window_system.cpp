// WindowSystem over EWMH: requests go to the root window as client messages (the manager decides),
// states are read back from _NET_WM_STATE and WM_STATE, and a socket notifier on our own xcb
// connection turns property changes of watched windows into state notices.
#include "platform/window_system.h"
#include "platform/x11/xcb_connection.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

namespace kovra::platform {
namespace {

constexpr uint32_t kStateRemove = 0;
constexpr uint32_t kStateAdd = 1;
constexpr uint32_t kIconicState = 3;
constexpr uint32_t kSourceApplication = 1;
constexpr uint32_t kSourcePager = 2;
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

class X11WindowSystem final : public WindowSystem {
public:
    explicit X11WindowSystem(std::unique_ptr<x11::XcbConnection> connection)
        : conn_(std::move(connection))
        , notifier_(xcb_get_file_descriptor(conn_->get()), QSocketNotifier::Read)
    {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { drainEvents(); });
    }

    std::string backendName() const override { return "x11"; }

    bool managed() override
    {
        const auto check
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
        return check && !check->empty() && (*check)[0] != 0;
    }

    void setFullScreen(WindowId window, bool on) override
    {
        changeState(window, on, "_NET_WM_STATE_FULLSCREEN");
    }
    void setAbove(WindowId window, bool on) override { changeState(window, on, "_NET_WM_STATE_ABOVE"); }
    // Managers mark "on every desktop" either way: the sticky state, or the desktop 0xFFFFFFFF.
    void setSticky(WindowId window, bool on) override
    {
        changeState(window, on, "_NET_WM_STATE_STICKY");
        uint32_t desktop = 0;
        if (!on) {
            const auto current
                = conn_->cardinals(conn_->root(), conn_->atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
            desktop = current && !current->empty() ? (*current)[0] : 0;
        }
        sendToRoot(window, conn_->atom("_NET_WM_DESKTOP"),
            { on ? kAllDesktops : desktop, kSourceApplication, 0, 0, 0 });
    }

    void minimize(WindowId window) override
    {
        sendToRoot(window, conn_->atom("WM_CHANGE_STATE"), { kIconicState, 0, 0, 0, 0 });
    }

    void activate(WindowId window) override
    {
        sendToRoot(window, conn_->atom("_NET_ACTIVE_WINDOW"), { kSourcePager, XCB_CURRENT_TIME, 0, 0, 0 });
    }

    // A read that differs from what the watch last told is a change not yet told: the window may
    // change back before its property events are read, and a caller that acted on this read would
    // then never hear of it. It is told first, from the main loop, in order.
    std::optional<WindowState> state(WindowId window) override
    {
        const auto now = readState(window);
        const auto it = watched_.find(window);
        if (now && it != watched_.end() && now != it->second.last) {
            it->second.last = now;
            untold_.push_back({ window, *now });
            drainSoon();
        }
        return now;
    }

    std::optional<WindowState> readState(WindowId window)
    {
        const auto id = static_cast<xcb_window_t>(window);
        auto geometry = x11::takeReply(xcb_get_window_attributes_reply(
            conn_->get(), xcb_get_window_attributes(conn_->get(), id), nullptr));
        if (!geometry)
            return std::nullopt;
        WindowState s;
        const auto atoms = conn_->cardinals(id, conn_->atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
        const auto has = [&](const char* name) {
            return atoms && std::find(atoms->begin(), atoms->end(), conn_->atom(name)) != atoms->end();
        };
        s.fullScreen = has("_NET_WM_STATE_FULLSCREEN");
        s.above = has("_NET_WM_STATE_ABOVE");
        const auto desktop = conn_->cardinals(id, conn_->atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL);
        s.sticky
            = has("_NET_WM_STATE_STICKY") || (desktop && !desktop->empty() && (*desktop)[0] == kAllDesktops);
        const xcb_atom_t wmState = conn_->atom("WM_STATE");
        const auto icccm = conn_->cardinals(id, wmState, wmState);
        s.minimized
            = (icccm && !icccm->empty() && (*icccm)[0] == kIconicState) || has("_NET_WM_STATE_HIDDEN");
        keepQueuedEvents();
        return s;
    }

    std::optional<WindowId> activeWindow() override
    {
        const auto active
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        keepQueuedEvents();
        if (!active || active->empty() || (*active)[0] == 0)
            return std::nullopt;
        return (*active)[0];
    }

    void watch(WindowId window, StateHandler handler) override
    {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(
            conn_->get(), static_cast<xcb_window_t>(window), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_->get());
        Watched w { std::move(handler), readState(window) };
        watched_[window] = std::move(w);
    }

    void forget(WindowId window) override
    {
        if (watched_.erase(window) == 0)
            return;
        const uint32_t none = 0;
        xcb_change_window_attributes(
            conn_->get(), static_cast<xcb_window_t>(window), XCB_CW_EVENT_MASK, &none);
        xcb_flush(conn_->get());
    }

    std::optional<std::uint32_t> currentDesktop() override
    {
        const auto current
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
        keepQueuedEvents();
        if (!current || current->empty())
            return std::nullopt;
        return (*current)[0];
    }

    // The root's property changes tell when the manager switches desktops.
    void watchDesktop(std::function<void(std::uint32_t)> handler) override
    {
        desktopHandler_ = std::move(handler);
        if (desktopHandler_ && !rootWatched_) {
            rootWatched_ = true;
            lastDesktop_ = currentDesktop();
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(conn_->get(), conn_->root(), XCB_CW_EVENT_MASK, &mask);
            xcb_flush(conn_->get());
        }
    }

private:
    struct Watched {
        StateHandler handler;
        std::optional<WindowState> last;
    };

    void changeState(WindowId window, bool on, const char* property)
    {
        sendToRoot(window, conn_->atom("_NET_WM_STATE"),
            { on ? kStateAdd : kStateRemove, conn_->atom(property), 0, kSourceApplication, 0 });
    }

    void sendToRoot(WindowId window, xcb_atom_t type, std::array<uint32_t, 5> data)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(window);
        event.type = type;
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(conn_->get(), 0, conn_->root(),
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        xcb_flush(conn_->get());
    }

    // A round trip reads the events that came before its reply into xcb's own queue, where the
    // socket notifier never sees them: they are taken here and handled from the main loop.
    void keepQueuedEvents()
    {
        for (int budget = 0; budget < 4096; ++budget) {
            xcb_generic_event_t* raw = xcb_poll_for_queued_event(conn_->get());
            if (!raw)
                break;
            queued_.emplace_back(x11::takeReply(raw));
        }
        if (!queued_.empty())
            drainSoon();
    }

    void drainSoon()
    {
        if (drainQueued_)
            return;
        drainQueued_ = true;
        QTimer::singleShot(0, &notifier_, [this] { drainEvents(); });
    }

    // Reads every queued event; a property or map change of a watched window re-reads its state
    // and reports it when it differs from the last one reported.
    void drainEvents()
    {
        drainQueued_ = false;
        for (const auto& [window, told] : std::exchange(untold_, {})) {
            const auto it = watched_.find(window);
            if (it == watched_.end())
                continue;
            const StateHandler handler = it->second.handler; // may forget the window
            handler(window, told);
        }
        std::vector<WindowId> touched;
        std::vector<WindowId> destroyed;
        std::vector<x11::XcbReply<xcb_generic_event_t>> events;
        events.swap(queued_);
        for (int budget = 0; budget < 4096; ++budget) {
            xcb_generic_event_t* raw = xcb_poll_for_event(conn_->get());
            if (!raw)
                break;
            events.emplace_back(x11::takeReply(raw));
        }
        bool desktopTouched = false;
        for (const auto& event : events) {
            switch (event->response_type & 0x7f) {
            case XCB_PROPERTY_NOTIFY: {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                if (notify->window == conn_->root())
                    desktopTouched = desktopTouched || notify->atom == conn_->atom("_NET_CURRENT_DESKTOP");
                else
                    touched.push_back(notify->window);
                break;
            }
            case XCB_MAP_NOTIFY:
                touched.push_back(reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window);
                break;
            case XCB_UNMAP_NOTIFY:
                touched.push_back(reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window);
                break;
            case XCB_DESTROY_NOTIFY:
                destroyed.push_back(reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window);
                break;
            default:
                break;
            }
        }
        for (const WindowId gone : destroyed)
            watched_.erase(gone);
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (const WindowId window : touched) {
            auto it = watched_.find(window);
            if (it == watched_.end())
                continue;
            const auto now = readState(window);
            if (!now || now == it->second.last)
                continue;
            it->second.last = now;
            const StateHandler handler = it->second.handler; // may forget the window
            handler(window, *now);
        }
        if (desktopTouched && desktopHandler_) {
            const auto now = currentDesktop();
            if (now && now != lastDesktop_) {
                lastDesktop_ = now;
                const auto handler = desktopHandler_;
                handler(*now);
            }
        }
    }

    std::unique_ptr<x11::XcbConnection> conn_;
    QSocketNotifier notifier_;
    std::map<WindowId, Watched> watched_;
    std::vector<x11::XcbReply<xcb_generic_event_t>> queued_;
    std::vector<std::pair<WindowId, WindowState>> untold_; // read by state(), not yet told
    bool drainQueued_ = false;
    std::function<void(std::uint32_t)> desktopHandler_;
    std::optional<std::uint32_t> lastDesktop_;
    bool rootWatched_ = false;
};

} // namespace

std::unique_ptr<WindowSystem> makeWindowSystem(WindowSystemBackend backend, const std::string& displayName)
{
    if (backend == WindowSystemBackend::sim)
        return std::make_unique<SimWindowSystem>();
    auto connection = x11::XcbConnection::open(displayName);
    if (!connection)
        return nullptr;
    return std::make_unique<X11WindowSystem>(std::move(connection));
}

} // namespace kovra::platform
