// Changes of this desktop session's lock and activity: logind's Lock and Unlock signals of the
// session and its PropertiesChanged (LockedHint, Active), and the X screen saver going on or off,
// so a reader can look again at once.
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
    /// "Lock", "Unlock", "PropertiesChanged" or "ScreenSaver". False when nothing could be heard.
    virtual bool start(Handler handler) = 0;
};

/// logind's signals for this process's session on the system bus, or on the bus the setting
/// "KOVRA_LOGIND_BUS" names (a test's stand-in), and the screen saver of $DISPLAY.
std::unique_ptr<SessionEvents> createSessionEvents();
/// The X screen saver's notify events of `display` (empty: $DISPLAY) alone.
std::unique_ptr<SessionEvents> createScreenSaverEvents(const std::string& display = {});

} // namespace kovra::platform
