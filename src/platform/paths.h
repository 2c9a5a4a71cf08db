// The app's folders: the macOS folders the app uses, mapped onto the XDG base folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovra::platform {

/// Folder names under the XDG base folders: Application Support → $XDG_DATA_HOME/KovraDesktop,
/// Logs → $XDG_STATE_HOME/KovraDesktop/Logs, Caches → $XDG_CACHE_HOME/KovraDesktop, settings in
/// $XDG_CONFIG_HOME/KovraDesktop. Every accessor reads the environment afresh (tests move HOME and
/// the XDG variables) and creates missing folders owner-only (0700); existing folders are left as
/// they are. A folder that cannot be created is still returned: writes into it then fail.
/// Thread-safe.
class Paths {
public:
    /// $HOME, else the account's home from the password database, else "/". Where the app keeps
    /// its files (a test or a person may move it).
    static std::filesystem::path home();
    /// The account's own home: the password record's home folder for this user id, else $HOME,
    /// else "/"; links resolved. What decides whether a copy is installed for this person (a
    /// moved $HOME does not make a copy under it an install).
    static std::filesystem::path accountHome();

    static std::filesystem::path applicationSupport();
    static std::filesystem::path logs();
    static std::filesystem::path caches();
    /// Where the settings files live.
    static std::filesystem::path config();
    /// The product's small shared files that its other programs and tools read (the LAN pairing
    /// file, the quit marker, the screen records): "kovramymac" under the XDG config base. Not
    /// created.
    static std::filesystem::path sharedConfig();
    /// The LAN pairing file: "lan.json" in sharedConfig(). The host writes it there and every
    /// reader of the pairing secret reads it there.
    static std::filesystem::path lanPairingFile();
    /// Once per start: when XDG_CONFIG_HOME points elsewhere than ~/.config, moves the files an
    /// older build left in ~/.config/kovramymac into sharedConfig() (never over a newer file, never
    /// following a link). The names moved.
    static std::vector<std::string> carrySharedConfigFromHome();

    /// Creates `folder` and its missing parents with mode 0700; true when it exists as a folder
    /// afterwards.
    static bool ensurePrivateFolder(const std::filesystem::path& folder);

    /// The XDG base folder named by `variable` when it holds an absolute path (relative values
    /// are ignored, as the XDG rules say), else home() / `fallback`. Not created.
    static std::filesystem::path xdgBase(const char* variable, const char* fallback);
};

} // namespace kovra::platform
