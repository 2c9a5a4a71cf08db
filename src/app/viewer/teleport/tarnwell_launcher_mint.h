// Launchers for single remote windows: desktop entries in a folder of their own inside the desktop's
// applications folder, so menus and docks list them. Opening one runs
// kovra-desktop with the window's tear-off link as its one argument (no shell). Host-supplied
// names and titles are stripped of control characters and escaped as desktop entries require.
#pragma once

#include "app/viewer/control/tarn_decisions.h"

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer::teleport {

struct LauncherPlaces {
    std::filesystem::path folder; // the launchers themselves
    std::filesystem::path applications; // where the desktop looks for entries
    std::string program; // what Exec runs
    /// $XDG_DATA_HOME/applications/kovra-desktop-windows, $XDG_DATA_HOME/applications, this program.
    static LauncherPlaces standard();
    /// The folder earlier builds kept the launchers in (~/Applications/Tarnwell), with a link to
    /// each in the applications folder.
    static std::filesystem::path earlierFolder();
};

// Desktop Entry escaping, exposed for tests.
/// Control characters (C0, DEL, C1) removed.
std::string withoutControls(const std::string& text);
/// A string value: "\" "\n" "\t" "\r" and a leading space escaped.
std::string escapeEntryValue(const std::string& text);
std::string unescapeEntryValue(const std::string& text);
/// One Exec argument: quoted, `"` `` ` `` `$` `\` backslashed, "%" doubled.
std::string quoteExecArgument(const std::string& arg);

/// The link a launcher holds, read back under the same rules.
std::optional<TarnwellTearoffLink> readLauncherLink(const std::filesystem::path& entry);

/// Launchers for single remote windows: made, listed, removed, and their folder shown.
namespace TarnwellLauncherMint {

/// One launcher as found in the folder.
struct Minted {
    std::filesystem::path path;
    std::string name;
    std::optional<std::string> bundleID;
    std::optional<std::string> host;
    bool operator==(const Minted&) const = default;
};

/// Writes (or overwrites) the launcher; returns its path, or the reason it could not.
std::variant<std::filesystem::path, std::string> make(const LauncherPlaces& places, const std::string& host,
    const std::string& bundleID, const std::string& display, const std::optional<std::string>& titleHint);
/// The launchers in the folder, in the file manager's order (numbers compare by value).
std::vector<Minted> list(const LauncherPlaces& places);
/// Moves the launcher to the trash and drops its menu link; none on success, else a sentence.
std::optional<std::string> remove(const LauncherPlaces& places, const Minted& launcher);
/// Opens the launcher folder in the desktop's file manager (creating it first).
void revealFolder(const LauncherPlaces& places);
/// Moves the launchers of `earlier` into the launcher folder (one of the same name already there
/// stays, and so does the earlier one), drops the menu link each had and the earlier folder once
/// it is empty; returns the names moved.
std::vector<std::string> carryFrom(const LauncherPlaces& places, const std::filesystem::path& earlier);

} // namespace TarnwellLauncherMint

} // namespace kovra::viewer::teleport
