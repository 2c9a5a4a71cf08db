// Whether keyboard input is held by a secure prompt. X11 has no such query: a password prompt
// (a polkit agent, a screen locker, pinentry) grabs the keyboard, so a grab held by another client
// counts as secure input.
#pragma once

#include <optional>
#include <string>

namespace kovra::platform {

struct SecureInput {
    /// True while another client holds the keyboard grab, false when it is free, none when the
    /// display cannot tell (no display, an error). `display` empty means $DISPLAY.
    static std::optional<bool> keyboardGrabbedElsewhere(const std::string& display = {});
    /// keyboardGrabbedElsewhere(), unknown counting as on.
    static bool enabled(const std::string& display = {})
    {
        return keyboardGrabbedElsewhere(display).value_or(true);
    }
};

} // namespace kovra::platform
