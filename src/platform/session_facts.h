// The facts of the desktop session a viewer is told about: whether it is the one on the console,
// whether it is locked, whether the screen saver runs and whether the display sleeps.
#pragma once

#include <optional>
#include <string>

namespace kovra::platform {

struct SessionFacts {
    bool onConsole = true;
    bool screenLocked = false;
    bool screensaverRunning = false;
    bool displayAsleep = false;
    bool operator==(const SessionFacts&) const = default;
};

/// The facts now; none when the X display cannot be read (`display` empty means $DISPLAY) or when
/// logind cannot say whether this process's session is the active one (no logind, no session, no
/// "Active" property): the state is then unknown, never guessed. The screen saver and the
/// display's power level come from the X server; on the console and locked from logind (a missing
/// "LockedHint" reads unlocked).
std::optional<SessionFacts> readSessionFacts(const std::string& display = {});

} // namespace kovra::platform
