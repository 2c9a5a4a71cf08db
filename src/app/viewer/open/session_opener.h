// Opens native session windows for the viewer role: from "--open" and from the dashboard's tiles
// (its SessionOpener). Each window holds its session; closing it stops the session. Main thread.
#pragma once

#include "app/viewer/dashboard/dashboard_model.h"
#include "app/viewer/open/host_opener.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovra::viewer {

class NativeSession;
class SessionInput;
class SessionWindow;

class ViewerSessionOpener final : public SessionOpener {
public:
    struct Parts {
        /// The dashboard's roster and opening state (none on the "--open" road).
        DashboardModel* model = nullptr;
        /// Key and gesture capture the windows join (none: keys only while a window has focus).
        SessionInput* input = nullptr;
        /// Keeps the media on loopback (tests and demos on one machine).
        bool loopbackOnly = false;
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

    /// A window on the room the ladder found, shown and joining.
    SessionWindow* open(const HostOpen::Opened& opened);
    /// Stops every session and closes its window; waits up to 2 s for what they still send and
    /// for their rooms to be left.
    void closeAll(const std::string& reason);

    const std::vector<std::unique_ptr<SessionWindow>>& windows() const { return windows_; }
    /// A window was closed by the person (its session stopped).
    std::function<void(SessionWindow*)> onWindowClosed;
    /// Why an asked-for session did not open.
    std::function<void(const std::string&)> onFailed;

private:
    void failed(const std::string& why);
    void forget(SessionWindow* window);

    Parts parts_;
    std::vector<std::unique_ptr<SessionWindow>> windows_;
    /// Sessions of closed windows still leaving their rooms (the quit waits for them too).
    std::vector<std::shared_ptr<NativeSession>> leaving_;
    std::shared_ptr<bool> alive_;
};

} // namespace kovra::viewer
