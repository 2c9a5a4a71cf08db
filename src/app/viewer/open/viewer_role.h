// kovra-desktop's viewer role: "--open <address> --pair-code <code>" (or "--device <id>") pairs
// with a host when asked, walks the connect ladder, opens a session window on the host's screen
// and ends the process when that window closes; "--devices" shows the person's devices, and a
// tile's click opens a session window on that device. Sessions leave their rooms at quit.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"

#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace kovra {
class AppShell;
}

namespace kovra::ui {
class SessionWindow;
}

namespace kovra::viewer {

class DevicesWindow;
class ViewerSessionOpener;

class ViewerRole {
public:
    static ViewerRole& shared();
    ~ViewerRole();

    /// Attaches the "--open" and "--devices" switches and the sessions' quit step to the shell
    /// (before it runs).
    void install(AppShell& shell);

    /// The open session windows (main thread).
    std::vector<ui::SessionWindow*> windows();

private:
    ViewerRole();
    ViewerSessionOpener& opener();
    int openFromArguments(const QStringList& arguments);
    int showDevices();
    void quitWhenNoWindowIsLeft();

    DashboardModel model_;
    std::unique_ptr<ViewerSessionOpener> opener_;
    std::unique_ptr<DevicesWindow> devices_;
};

} // namespace kovra::viewer
