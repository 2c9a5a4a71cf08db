// A web seat as a session window's picture: one session request's page in a web seat view, with
// its own clipboard bridge (the host's copies land here; the paste chord and the bridge's timers
// push this computer's copies). Once shown inside a session screen it serves that screen's bridge
// (page scripts, reload, the control switch, the clipboard), so the window's menu and bar reach the
// page. Its page leaves the room as the view goes (with the window). Main thread.
#pragma once

#include "app/viewer/model/session_request.h"

#include <QWidget>

#include <memory>

namespace kovra::viewer::web {
class ClipboardBridge;
}

namespace kovra::ui {
class SessionScreen;
}

namespace kovra::ui::web {

class KeyForwardingWebView;

class WebScreen : public QWidget {
public:
    explicit WebScreen(const viewer::SessionRequest& request, QWidget* parent = nullptr);
    ~WebScreen() override;

    KeyForwardingWebView* view() const { return view_; }
    viewer::web::ClipboardBridge& clip() const { return *clip_; }
    /// The screen whose bridge this seat serves (none until shown inside one).
    SessionScreen* screen() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bindScreen();
    std::shared_ptr<viewer::web::ClipboardBridge> clip_;
    KeyForwardingWebView* view_;
    std::shared_ptr<void> legWatch_; ///< the leg watch's moves of this session
    bool bound_ = false;
};

/// The viewer role's web seat maker: the seat for the request, to be a session window's picture.
QWidget* makeWebSeatWindow(const viewer::SessionRequest& request);
/// Starts the web engine once, with its switches, on a blank page (gone once loaded, logged), so
/// that the first web seat does not wait for the engine's start. Main thread.
void warmWebEngine();

} // namespace kovra::ui::web
