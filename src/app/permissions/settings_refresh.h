// Two helpers of the permission pages: quitting a System Settings that started before the app's
// identity changed (it shows the old copy's rows), and the other installed copies of the app whose
// names the privacy lists may show. Linux has no System Settings: it runs only as simulated.
#pragma once

#include "app/host/permission_model.h"

namespace kovra {

struct VQSystemSettingsRefresh {
    static constexpr const char* bundleID = "com.apple.systempreferences";
    enum class QuitResult { notRunning, quit, forced, failed };
    static const char* rawValue(QuitResult result);

    /// One running copy of an application; a launch time of none counts as the distant past.
    struct RunningApp {
        int processId = 0;
        std::optional<double> launchedAt;
    };
    /// How applications are listed and ended; by default the simulated System Settings.
    struct Processes {
        std::function<std::vector<RunningApp>(const std::string& bundleID)> running;
        std::function<void(int pid)> terminate;
        std::function<void(int pid)> forceTerminate;
        /// The workspace reports it ended.
        std::function<bool(int pid)> reportedTerminated;
    };
    static Processes& processes();
    static void resetProcesses();

    /// When System Settings was last quit in the background (seconds since 1970); this process only.
    static inline std::optional<double> restartedAt {};

    static void recordIdentityChange(const std::string& slug, double at);
    static std::optional<double> epoch(const std::string& slug);
    static bool shouldQuit(bool legacyDeclared, std::optional<double> epoch, bool settingsRunning,
        std::optional<double> settingsLaunchedAt);
    static bool wouldQuitNow(const VQWizardProduct& product);
    /// Blocks for up to twice `grace` (plus polling).
    static QuitResult quit(const std::string& bundleID, std::optional<double> launchedBefore, double grace);
    /// Opens the pane link, quitting a stale System Settings first (in the background); `then`
    /// runs on the main thread once the link is handed over.
    static void open(const std::string& url, const VQWizardProduct& product, std::function<void()> then);
};

struct VQBundleTwins {
    /// The names a copy at `location` is listed under: its desktop entry's Name, then the file name
    /// without its extension; repeats that differ only in case dropped.
    static std::vector<std::string> listedNames(const std::filesystem::path& location);
    /// The names other installed copies with `bundleID` are listed under, in the order found.
    static std::vector<std::string> scan(
        const std::optional<std::string>& bundleID, const std::filesystem::path& selfLocation);
    /// scan() of this copy, taken once.
    static const std::vector<std::string>& all();
    static std::vector<std::string> names(const std::string& differingFrom);
};

} // namespace kovra
