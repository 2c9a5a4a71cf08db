// kovra-desktop's viewer role: "--open <address> --pair-code <code>" (or "--device <id>") pairs
// with a host when asked, walks the connect ladder, opens a session window on the host's screen
// and ends the process when that window closes. Sessions leave their rooms at quit.
#pragma once

#include "parlane/core/room.h"

#include <memory>
#include <string>
#include <vector>

namespace kovra {
class AppShell;
}

namespace kovra::viewer {

class SessionWindow;

class ViewerRole {
public:
    static ViewerRole& shared();

    /// Attaches the "--open" switch and the sessions' quit step to the shell (before it runs).
    void install(AppShell& shell);

    /// The open windows (main thread).
    const std::vector<std::unique_ptr<SessionWindow>>& windows() const { return windows_; }

private:
    int openFromArguments(const QStringList& arguments);
    void closeAll(const std::string& reason);

    std::vector<std::unique_ptr<SessionWindow>> windows_;
};

} // namespace kovra::viewer
