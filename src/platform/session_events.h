// Changes of this desktop session's lock and activity: logind's Lock and Unlock signals of the
// session and its PropertiesChanged (LockedHint, Active), the X screen saver going on or off and
// the session's org.freedesktop.ScreenSaver service turning active or not (a desktop's own
// locker), so a reader can look again at once.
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
    /// "Lock", "Unlock", "PropertiesChanged", "ScreenSaverOn" or "ScreenSaverOff". False when
    /// nothing could be heard.
    virtual bool start(Handler handler) = 0;
};

/// logind's signals for this process's session on the system bus, or on the bus the setting
/// "KOVRA_LOGIND_BUS" names (a test's stand-in), the screen saver of $DISPLAY and the session
/// bus's screen saver service.
std::unique_ptr<SessionEvents> createSessionEvents();
/// The X screen saver's notify events of `display` (empty: $DISPLAY) alone.
std::unique_ptr<SessionEvents> createScreenSaverEvents(const std::string& display = {});

} // namespace kovra::platform
