// Changes of this desktop session's lock and activity: logind's Lock and Unlock signals of the
// session and its PropertiesChanged (LockedHint, Active), so a reader can look again at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kovra::platform {

class SessionEvents {
public:
    using Handler = std::function<void(const std::string& what)>;
    virtual ~SessionEvents() = default;
    /// The handler runs on the thread that called start() (which runs a Qt event loop), with
    /// "Lock", "Unlock" or "PropertiesChanged". False when no session could be heard.
    virtual bool start(Handler handler) = 0;
};

/// logind's signals for this process's session on the system bus, or on the bus the setting
/// "KOVRA_LOGIND_BUS" names (a test's stand-in); a source that reports nothing without one.
std::unique_ptr<SessionEvents> createSessionEvents();

} // namespace kovra::platform
