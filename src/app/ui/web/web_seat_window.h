// A web seat's window: one session request's page in a web seat view, titled with the device's
// name, with the window's own clipboard bridge (the host's copies land here; the paste chord and
// the bridge's timers push this computer's copies). It deletes itself when closed, and its page
// leaves the room as the view goes. Main thread.
#pragma once

#include "app/viewer/model/session_request.h"

#include <QWidget>

#include <memory>

namespace kovra::viewer::web {
class ClipboardBridge;
}

namespace kovra::ui::web {

class WebSeatView;

class WebSeatWindow : public QWidget {
public:
    explicit WebSeatWindow(const viewer::SessionRequest& request, QWidget* parent = nullptr);
    ~WebSeatWindow() override;

    WebSeatView* view() const { return view_; }
    viewer::web::ClipboardBridge& clip() const { return *clip_; }

private:
    std::shared_ptr<viewer::web::ClipboardBridge> clip_;
    WebSeatView* view_;
};

/// The viewer role's web seat maker: an unshown window for the request.
QWidget* makeWebSeatWindow(const viewer::SessionRequest& request);

} // namespace kovra::ui::web
