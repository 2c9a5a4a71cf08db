// Guards beside the injector: the pointer yield to a glide app holding the pointer, the app
// catalogue gate of "openApp", and the keyboard-only prompt check after a click.
#pragma once

#include "platform/event_poster.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// A pointer glide in force, read from the glide app's state files in ~/.screenwimble.
struct GlideState {
    bool yielding = false;
    std::string why;
    bool operator==(const GlideState&) const = default;
};

struct PointerYield {
    /// The cached reading (at most one second old).
    static GlideState glideHoldsPointer();
    /// Whether pointer input must be dropped now; logs the start and end of a yield.
    static bool shouldYieldPointer(const std::function<void(const std::string&)>& log);
    /// The reason of the yield in force, or nullopt while pointer input flows.
    static std::optional<std::string> yieldReason();
    /// Reads the state files in `home`/.screenwimble as of `now` (no cache).
    static GlideState readGlideFiles(const std::filesystem::path& home, std::filesystem::file_time_type now);
    /// Forgets the cached reading (not the yield in force).
    static void resetForTest();
    /// How often the state files were read.
    static int readingsForTest();
};

/// One app a viewer may open: its name, path, and the argument vector that starts it.
struct AppCatalogEntry {
    std::string name;
    std::string path;
    std::vector<std::string> argv; // empty: run `path` with no arguments
    bool operator==(const AppCatalogEntry&) const = default;
};
using AppCatalog = std::function<std::vector<AppCatalogEntry>()>;

/// The catalogue entry whose name or path matches `name` (trimmed, any letter case); nullopt for
/// an empty name (the catalogue is then not read) or no match.
std::optional<AppCatalogEntry> allowedApp(const std::string& name, const AppCatalog& catalog);

struct ConsentPrompt {
    using Window = platform::DesktopWindow;
    static const std::set<std::string>& ownerNames();
    static const std::set<std::string>& bundleIDs();
    static constexpr int clickTakingLayerCeiling = 8;
    static const std::string& message();

    struct Latch {
        double quietSeconds = 15;
        std::optional<std::pair<int, double>> last;
        /// Lets one report through per window number within `quietSeconds`.
        bool admit(int number, double now);
    };

    static bool isPromptOwner(const Window& w);
    /// The prompt window under `p`, front to back, or nullopt when something click-taking is in
    /// front of it or there is none.
    static std::optional<Window> prompt(platform::DesktopPoint p, const std::vector<Window>& windows);
};

} // namespace kovra
