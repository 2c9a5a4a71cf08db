// Opens native session windows for the viewer role: from "--open" and from the dashboard's tiles
// (its SessionOpener). Each window holds its session; closing it stops the session. Main thread.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"
#include "app/viewer/model/session_request.h"
#include "app/viewer/open/host_opener.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::ui {
class SessionWindow;
class SessionWindows;
} // namespace kovra::ui

namespace kovra::viewer {

class NativeSeatBinding;
class NativeSession;
class SessionInput;

class ViewerSessionOpener final : public SessionOpener {
public:
    struct Parts {
        /// The dashboard's roster and opening state (none on the "--open" road).
        DashboardModel* model = nullptr;
        /// Key and gesture capture the windows join (none: keys only while a window has focus).
        SessionInput* input = nullptr;
        /// Keeps the media on loopback (tests and demos on one machine).
        bool loopbackOnly = false;
        /// Makes the web seat for a request: the picture of its session window (it goes with the
        /// window). Installed by a program that has the web view; none: no web seat here.
        std::function<QWidget*(const SessionRequest&)> makeWebSeat;
        /// Before a device chosen in a session window's bar opens: the taskbar presence step.
        std::function<void()> sessionWillOpen;
    };
    explicit ViewerSessionOpener(Parts parts);
    ~ViewerSessionOpener() override;

    // SessionOpener
    void connect(const ViewerDevice& device, std::optional<bool> useApple) override;
    void connectTogether(
        const std::vector<ViewerDevice>& devices, bool autoStarted, bool personOpen) override;
    void connectLink(const std::string& text, bool fromScheme) override;
    void remove(const ViewerDevice& device) override;
    void refreshQuietly() override;
    void connectPaired(const ViewerDevice& paired) override;

    /// The session window on the room the ladder found, shown and joining (an open window of the
    /// same request is brought forward instead).
    ui::SessionWindow* open(const HostOpen::Opened& opened);
    /// A window for a request the viewer model delivered: the native seat when it is switched on
    /// and the request's page has native credentials, else the web seat showing the page.
    /// `device` is the roster's row (its legs are walked again when the native seat needs it).
    void openRequest(const SessionRequest& request, const ViewerDevice& device);
    /// The web seats still open (each the picture of one of the session windows).
    std::vector<QWidget*> webSeats() const;
    /// A web seat went (with its window).
    std::function<void()> onWebSeatClosed;
    /// Stops every session and closes its window; waits up to 2 s for what they still send and
    /// for their rooms to be left.
    void closeAll(const std::string& reason);

    /// The open session windows, oldest first.
    std::vector<ui::SessionWindow*> windows() const;
    /// A window was closed by the person (its session stopped).
    std::function<void(ui::SessionWindow*)> onWindowClosed;
    /// Why an asked-for session did not open.
    std::function<void(const std::string&)> onFailed;

private:
    void failed(const std::string& why);
    void forget(NativeSeatBinding* seat);
    void makeWindows();

    Parts parts_;
    std::unique_ptr<ui::SessionWindows> windows_;
    /// The seats of the open windows (each a child of its window).
    std::vector<QPointer<NativeSeatBinding>> seats_;
    std::vector<QPointer<QWidget>> webSeats_;
    /// Sessions of closed windows still leaving their rooms (the quit waits for them too).
    std::vector<std::shared_ptr<NativeSession>> leaving_;
    std::shared_ptr<bool> alive_;
};

} // namespace kovra::viewer
