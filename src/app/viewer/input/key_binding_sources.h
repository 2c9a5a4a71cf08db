// Where the chords that stay on this computer come from besides the person's own rows: the
// dictation app's shortcuts (Wispr Flow), the key-binding app's run-here rules (KeyWimble) and the
// screenshot chords. Other programs' files are read from their XDG data folders, never blocking:
// only regular files of at most 1 MiB are read.
#pragma once

#include "app/viewer/input/capture_decision.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {
class DesktopSettings;
}

namespace kovra::viewer {

/// ⌘⇧3/4/5 and ⌃⌘⇧3/4/5.
ChordSet standardScreenshotChords();
/// The screenshot chords of a symbolic hot-key dictionary ({"28":{"enabled":…,"value":{"parameters":
/// [char, code, flags]}}, …} for ids 28-31 and 184); the standard six when none can be read.
ChordSet screenshotChordsFrom(const nlohmann::json& symbolicHotKeys);

/// A KeyWimble chord text such as "cmd+shift+k"; none when it would steal typing or is unknown.
std::optional<LocalKey> parseKeyWimbleChord(std::string_view chord);
/// The rules of a bindings file that run here while Kovra is in use; none when it is not a JSON
/// object.
std::optional<ChordNames> parseKeyWimbleRunHere(std::string_view data);

/// The "prefs"→"user"→"shortcuts" string members of a Wispr Flow settings file, or none.
std::optional<std::map<std::string, std::string>> wisprShortcutsFromJson(std::string_view data);
struct WisprParse {
    ChordNames kept;
    std::vector<std::string> skipped;
};
WisprParse parseWisprShortcuts(const std::map<std::string, std::string>& shortcuts);

/// The state of a file of another program.
struct FileProbe {
    enum class State { present, absent, unreadable };
    State state = State::absent;
    std::optional<std::int64_t> modifiedNs; // when present
    friend bool operator==(const FileProbe&, const FileProbe&) = default;
};
FileProbe probeFile(const std::filesystem::path& path);
/// The whole content of another program's file: opened non-blocking, read only when it is a
/// regular file of at most 1 MiB (a FIFO or device never blocks the reader).
std::optional<std::string> readForeignFile(const std::filesystem::path& path);
inline constexpr std::size_t kForeignFileLimit = 1 << 20;

/// $XDG_DATA_HOME/Wispr Flow/config.json and $XDG_DATA_HOME/KeyWimble/bindings.json.
std::filesystem::path defaultWisprConfigPath();
std::filesystem::path defaultKeyWimbleBindingsPath();

/// The settings window's one line about the dictation app's shortcuts.
std::string dictationRosterLine(const DictationRoster& roster);

/// Brings the dictation roster and the run-here rules up to date with their files. Owned by one
/// refresh thread: its state has one writer. `scheduleAfter` runs work on that thread later (the
/// re-check after the absence grace); lines for the diagnostics log are returned.
class HotkeySourceRefresher {
public:
    using ScheduleAfter = std::function<void(double seconds, std::function<void()> work)>;
    HotkeySourceRefresher(CaptureDecision& sources, ScheduleAfter scheduleAfter, std::function<double()> now,
        std::function<void(const std::string&)> reporter = {});

    std::filesystem::path wisprConfigPath = defaultWisprConfigPath();
    std::filesystem::path keyWimbleBindingsPath = defaultKeyWimbleBindingsPath();
    std::filesystem::path kdeShortcutsPath;
    /// The desktop's settings the screenshot shortcuts are read from (default: its own store).
    std::function<std::unique_ptr<platform::DesktopSettings>()> desktopSettings;
    double absenceGrace = 3.0;

    std::optional<std::string> refreshDictation(bool force, double now);
    std::optional<std::string> refreshKeyWimble(bool force);
    /// The desktop's screenshot shortcuts into the sources, on the first call only (a moved
    /// shortcut counts from the next start).
    std::optional<std::string> readScreenshotShortcuts();

private:
    CaptureDecision& sources_;
    ScheduleAfter scheduleAfter_;
    std::function<double()> now_;
    std::function<void(const std::string&)> reporter_;
    std::optional<std::int64_t> wisprStamp_;
    std::optional<double> absentSince_;
    bool unreadableLogged_ = false;
    std::optional<std::int64_t> keyWimbleStamp_;
    bool screenshotsRead_ = false;
};

} // namespace kovra::viewer
