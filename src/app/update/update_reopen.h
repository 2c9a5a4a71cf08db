// The reopen list: which native sessions were open when the app relaunched itself (to install an
// update or to heal), saved under "kmm.reopenAfterUpdate" just before the relaunch and taken once
// after launch, with the verdicts on which sessions are saved and which reopen at once.
#pragma once

#include "app/viewer/model/update_reopen_verdict.h"
#include "platform/defaults.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace UpdateReopen {

inline constexpr const char* kKey = "kmm.reopenAfterUpdate";

struct Entry {
    std::string deviceId;
    bool controlOn = false;
    std::optional<bool> wasFront;
    bool operator==(const Entry&) const = default;
};

/// One live native session as the save reads it.
struct LiveSession {
    std::optional<std::string> deviceId;
    bool controlOn = false;
    std::optional<double> sinceFrame; ///< seconds since its last frame; none before the first
    std::optional<double> pausedFor; ///< seconds paused by its hidden window
};

/// What save and take read of the world; each default is the real one.
struct Sources {
    std::function<std::vector<LiveSession>()> sessions; ///< the live native sessions
    std::function<std::optional<double>()> sinceInput; ///< the person's idle seconds here
    std::function<bool()> front; ///< the app is the active one
    std::function<double()> wallNow; ///< seconds since 1970
    std::function<std::string()> runningVersion;
    std::function<std::string()> runningBuild;
    std::function<void(const std::string&)> log;
    platform::Defaults defaults = platform::Defaults::standard();
};
Sources& sources();

struct Taken {
    std::vector<Entry> entries;
    bool offerOnly = false;
};

/// Main thread, just before the app ends itself: the list is on disk (file and folder synced)
/// when this returns, or removed when no session is worth saving.
void save(const std::string& forVersion);
/// save() for a relaunch that installs nothing (a self-heal, a restart): for the running version.
void saveForRelaunch();
/// Makes every relaunch of the app (AppRelaunch) run saveForRelaunch() just before its quit (the
/// launch does it).
void linkRelaunch();
/// Reads the list and deletes it; nothing usable gives an empty list.
Taken take();
/// Makes take() the viewer model's source of saved sessions (the launch does it, and so does the
/// first use of sources()).
void linkViewerModel();

} // namespace UpdateReopen

} // namespace kovra
