// The web seat module (Chromium's web view and the Qt Quick stack under it, about 25 MB resident
// once mapped), loaded when a run first needs a web seat: a host that shows none never maps it.
// The module takes the app's own functions from the program, which exports them. Main thread.
#pragma once

#include "app/ui/web/web_seat_entry.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kovra {
class AppShell;
}

namespace kovra::viewer {

class WebSeatModule {
public:
    /// The module's file name.
    static constexpr const char* kFileName = "kovra-web-seat.so";
    /// Where the module is looked for, in order, for a program in `programFolder`: beside it (the
    /// build tree), then the install's libexec folder (`libexecFromBin`, relative to the program's).
    static std::vector<std::filesystem::path> candidates(
        const std::filesystem::path& programFolder, const std::filesystem::path& libexecFromBin);
    /// The module's entry, loaded by the first call (beside this process's program, then the
    /// install's); none when it cannot be loaded, the cause logged once and kept in error().
    static const ui::web::WebSeatEntry* entry();
    static const std::string& error();
    /// Loads the module at `path` alone (no search); tests give their own.
    static const ui::web::WebSeatEntry* load(const std::filesystem::path& path, std::string& error);

    /// A web seat for the request (none when the module cannot be loaded).
    static QWidget* makeSeat(const SessionRequest& request);
    /// Starts the engine ahead of the first seat (nothing when the module cannot be loaded).
    static void warm();
};

/// Whether `mapsText` (the text of /proc/PID/maps) maps a file whose name starts with `library`.
bool mapsLibrary(const std::string& mapsText, const std::string& library);

/// Attaches "--web-seat-selftest": the module loaded as a session's first web seat loads it (after
/// the application started), its engine started on a page of its own; ends with the result.
void installWebSeatSelftestSwitch(AppShell& shell);

} // namespace kovra::viewer
