// The swap shim: a POSIX shell program, started detached in a session of its own, that waits for
// the app to end and swaps the staged build into the install folder (swap_shim.sh).
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kovra::update {

struct ShimValues {
    pid_t pid = 0; ///< the app that must end first
    std::filesystem::path log; ///< the updater log
    std::filesystem::path bundle; ///< the install folder
    std::filesystem::path staged; ///< the verified staged bundle
    std::filesystem::path staging; ///< the folder holding it
    std::filesystem::path incoming; ///< the hidden copy beside the install folder
    std::filesystem::path caches; ///< the lock folder
    std::filesystem::path lock; ///< the swap lock of this install folder
    bool relaunch = false;
    std::filesystem::path exe; ///< the program started again
    int waitPolls = 600; ///< polls of 0.3 s waiting for `pid`
};

/// `text` in single quotes for the shell, every single quote inside written as '\''.
std::string shellQuoted(const std::string& text);

/// The values for a swap of `bundle` with `staged`, from this process and the XDG folders: the
/// log "kovra-desktop-updater.log" in the logs folder, the lock folder "VQUpdate" in the caches.
ShimValues shimValuesFor(
    const std::filesystem::path& bundle, const std::filesystem::path& staged, bool relaunch);

/// The shim's whole text: the values as shell assignments, then the body.
std::string shimText(const ShimValues& values);

/// Starts `/bin/sh -c text` in a new session (setsid), not waited for; throws UpdateError when
/// it cannot be started.
void spawnDetached(const std::string& text);

} // namespace kovra::update
