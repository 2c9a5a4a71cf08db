// The MIT-SCREEN-SAVER extension's notify events on a connection of their own, read from the main
// loop whenever the connection's descriptor is readable.
#include "platform/session_events.h"
#include "platform/x11/xcb_connection.h"

#include <QSocketNotifier>

#include <optional>

#include <xcb/screensaver.h>

namespace kovra::platform {

namespace {

class ScreenSaverEvents final : public SessionEvents {
public:
    explicit ScreenSaverEvents(std::string display)
        : display_(std::move(display))
    {
    }

    bool start(Handler handler) override
    {
        handler_ = std::move(handler);
        if (connection_)
            return true;
        connection_ = x11::XcbConnection::open(display_);
        if (!connection_ || connection_->hasError())
            return false;
        xcb_connection_t* c = connection_->get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
        if (!ext || !ext->present) {
            connection_.reset();
            return false;
        }
        eventBase_ = ext->first_event;
        xcb_screensaver_select_input(c, connection_->root(), XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        xcb_flush(c);
        notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        return true;
    }

private:
    void drain()
    {
        xcb_connection_t* c = connection_->get();
        // The last state of a burst is the one that holds.
        std::optional<bool> on;
        for (int i = 0; i < 256; ++i) {
            xcb_generic_event_t* event = xcb_poll_for_event(c);
            if (!event)
                break;
            // Only the server's own notify reaches this connection: it selects no core event and
            // owns no window, so no client's SendEvent is ever delivered to it.
            if ((event->response_type & 0x7F) == eventBase_ + XCB_SCREENSAVER_NOTIFY)
                on = reinterpret_cast<const xcb_screensaver_notify_event_t*>(event)->state
                    != XCB_SCREENSAVER_STATE_OFF;
            std::free(event);
        }
        if (connection_->hasError())
            notifier_->setEnabled(false); // the display went away: the poll still reads
        if (on && handler_)
            handler_(*on ? "ScreenSaverOn" : "ScreenSaverOff");
    }

    std::string display_;
    Handler handler_;
    std::unique_ptr<x11::XcbConnection> connection_;
    std::unique_ptr<QSocketNotifier> notifier_;
    uint8_t eventBase_ = 0;
};

} // namespace

std::unique_ptr<SessionEvents> createScreenSaverEvents(const std::string& display)
{
    return std::make_unique<ScreenSaverEvents>(display);
}

} // namespace kovra::platform
