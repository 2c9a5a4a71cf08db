// The app's session windows: one per request value (opening a request that is already open brings
// its window forward), wired to the app's shared services. X11 has no window tabs and the tab host
// window is not built yet, so in "tabs" mode windows stand alone too (said once in the log).
#pragma once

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

private:
    SessionWindow::Services services(const SessionRequest& request);

    PictureMaker makePicture_;
    std::unique_ptr<platform::WindowSystem> windowSystem_;
    std::unique_ptr<viewer::control::ControlTimers> timers_;
    std::vector<QPointer<SessionWindow>> open_;
    bool saidTabs_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace kovra::ui
