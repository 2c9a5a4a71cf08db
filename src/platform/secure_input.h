// Whether keyboard input is held by a password prompt. X11 has no such query: a screen locker, a
// polkit agent's dialog or pinentry grabs the keyboard, but so does any open menu (this app's
// own tray panel too), and X never names the grab's holder. What it does show is the focused
// window and the topmost override-redirect window, their WM_CLASS and (X-Resource) the process
// behind them: a grab counts as a prompt only when one of those is a known locker or password
// dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// What the display tells of a window that may hold the keyboard grab.
struct GrabCandidate {
    std::string instance; ///< WM_CLASS's first part ("i3lock", "pinentry-gtk-2")
    std::string windowClass; ///< its second part ("I3lock", "Pinentry")
    std::string process; ///< the owning process's name from /proc (at most 15 characters)
};

struct SecureInput {
    /// True while another client holds the keyboard grab, false when it is free, none when the
    /// display cannot tell (no display, an error). `display` empty means $DISPLAY.
    static std::optional<bool> keyboardGrabbedElsewhere(const std::string& display = {});
    /// True while the grab is held and the focused or topmost override-redirect window is a
    /// screen locker's or a password dialog's; false when the keyboard is free or held by anything
    /// else (a menu, a panel); none when the display cannot tell.
    static std::optional<bool> passwordPromptHoldsKeyboard(const std::string& display = {});
    /// passwordPromptHoldsKeyboard(), unknown counting as on.
    static bool enabled(const std::string& display = {})
    {
        return passwordPromptHoldsKeyboard(display).value_or(true);
    }
    /// Whether one of `candidates` is a screen locker (i3lock, xscreensaver, light-locker, …) or a
    /// password dialog (a polkit agent, pinentry, gcr-prompter, ssh-askpass, …).
    static bool passwordPrompt(const std::vector<GrabCandidate>& candidates);
};

} // namespace kovra::platform
