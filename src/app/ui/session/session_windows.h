// The app's session windows: one per request value (opening a request that is already open brings
// its window forward), wired to the app's shared services. In the "tabs" mode a session that is not
// to open in full screen becomes a tab of the first open tab host window (X11 has no window tabs).
#pragma once

#include "app/ui/session/device_strip.h"
#include "app/ui/session/session_tab_host.h"
#include "app/ui/session/session_window.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace kovra::ui {

class SessionWindows {
public:
    /// Makes the seat's picture widget for a request (the window takes it over).
    using PictureMaker = std::function<QWidget*(const SessionRequest&)>;

    /// Uses the app's shared stores, notification centre, leg failover and diagnostics log, the
    /// X11 window manager under the xcb platform (the simulated one otherwise) and main-loop timers.
    explicit SessionWindows(PictureMaker makePicture);
    ~SessionWindows();

    /// The request's window: shown and brought forward when open, else made (its picture from
    /// `makePicture`, else the maker given at construction) and shown.
    SessionWindow* open(const SessionRequest& request, const PictureMaker& makePicture = {});
    /// The open window of the request (a closed one waiting for its deletion is not), none when it has none.
    SessionWindow* find(const SessionRequest& request) const;
    std::vector<SessionWindow*> windows() const;
    /// The open tab hosts, in their opening order.
    std::vector<SessionTabHost*> tabHosts() const;
    /// How a device chosen in a window's bar opens: the account's listing and connect ladder, a
    /// window of these (tests point the listing and the ladder at stand-ins).
    DeviceOpenPorts& devicePorts() { return *devices_; }

    /// Before a device chosen in a window's bar opens its window: the app's taskbar presence step,
    /// as for a device opened from the home window; none: no such step.
    std::function<void()> sessionWillOpen;

private:
    SessionWindow::Services services(const SessionRequest& request);
    void placeInTabs(SessionWindow* window, bool fullScreenWanted);

    PictureMaker makePicture_;
    std::unique_ptr<platform::WindowSystem> windowSystem_;
    std::unique_ptr<viewer::control::ControlTimers> timers_;
    std::vector<QPointer<SessionWindow>> open_;
    std::vector<QPointer<SessionTabHost>> hosts_;
    /// The app's one keys hint, held too by every screen that asks it.
    std::shared_ptr<viewer::RibbonReco> reco_;
    std::shared_ptr<DeviceOpenPorts> devices_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kovra::ui
