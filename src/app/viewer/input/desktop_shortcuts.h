// The screenshot shortcuts this desktop is set to: GNOME's keybinding settings (GSettings) and
// KDE's global shortcuts file (Spectacle's entries), as chords that stay on this computer.
#pragma once

#include "app/viewer/input/capture_decision.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {
class DesktopSettings;
}

namespace kovra::viewer {

/// A GTK accelerator ("<Shift><Super>s") or a KDE shortcut ("Meta+Shift+S") as a chord; none for
/// an unknown word, and for a key with no code on the wire (Print: it never leaves this computer).
std::optional<LocalKey> parseDesktopAccelerator(std::string_view text);
/// The shortcuts of Spectacle's entries in a kglobalshortcutsrc ("current,default,name", current
/// shortcuts split by tabs; "none" is none).
std::vector<std::string> kdeScreenshotShortcuts(std::string_view file);
/// GNOME's screenshot and screencast keys: the shell's (GNOME 42 on) and the settings daemon's.
std::vector<std::string> gnomeScreenshotShortcuts(const platform::DesktopSettings& settings);
/// $XDG_CONFIG_HOME/kglobalshortcutsrc.
std::filesystem::path defaultKdeShortcutsPath();

struct DesktopScreenshotChords {
    ChordSet chords;
    /// Every shortcut read, as written (for the log line).
    std::vector<std::string> read;
};
/// The chords of both sources; the standard six when neither holds a shortcut.
DesktopScreenshotChords desktopScreenshotChords(
    const platform::DesktopSettings& settings, const std::filesystem::path& kdeShortcuts);

} // namespace kovra::viewer
