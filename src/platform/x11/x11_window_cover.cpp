// Covered windows on X11: our own connection selects VisibilityChange on the window, and a
// socket notifier reads the notices (per-client event masks: the toolkit's stays as it was).
#include "platform/window_cover.h"
#include "platform/x11/xcb_connection.h"

#include <QSocketNotifier>

namespace kovra::platform {
namespace {

class X11WindowCover final : public WindowCover {
public:
    X11WindowCover(std::unique_ptr<x11::XcbConnection> connection, xcb_window_t window, Handler handler)
        : conn_(std::move(connection))
        , window_(window)
        , handler_(std::move(handler))
        , notifier_(xcb_get_file_descriptor(conn_->get()), QSocketNotifier::Read)
    {
        const uint32_t mask = XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_->get(), window_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(conn_->get());
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { drain(); });
    }

    bool covered() const override { return covered_; }

private:
    void drain()
    {
        const bool before = covered_;
        for (int budget = 0; budget < 4096; ++budget) {
            auto event = x11::takeReply(xcb_poll_for_event(conn_->get()));
            if (!event)
                break;
            switch (event->response_type & 0x7f) {
            case XCB_VISIBILITY_NOTIFY: {
                const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(event.get());
                if (v->window == window_)
                    covered_ = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
                break;
            }
            case XCB_UNMAP_NOTIFY:
                covered_ = false;
                break;
            default:
                break;
            }
        }
        if (conn_->hasError())
            notifier_.setEnabled(false);
        if (covered_ != before && handler_)
            handler_(covered_);
    }

    std::unique_ptr<x11::XcbConnection> conn_;
    xcb_window_t window_;
    Handler handler_;
    QSocketNotifier notifier_;
    bool covered_ = false;
};

} // namespace

std::unique_ptr<WindowCover> watchWindowCover(
    std::uint64_t windowId, WindowCover::Handler handler, const std::string& displayName)
{
    auto connection = x11::XcbConnection::open(displayName);
    if (!connection)
        return nullptr;
    return std::make_unique<X11WindowCover>(
        std::move(connection), static_cast<xcb_window_t>(windowId), std::move(handler));
}

} // namespace kovra::platform
