// Programs built on Electron show their full element tree only once their application element's
// "AXManualAccessibility" is set: `ElectronAX` sets it once per launch of each such program (a
// launch is the process id and its start time), never for the excluded bundles, and not at all
// when "KOVRA_AX_ELECTRON" is "0". The marker of such a program is a path inside its bundle
// folder, configurable because Linux installs lay Electron out in their own ways. Any thread.
#pragma once

#include "platform/window_elements.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kovra {

class ElectronAX {
public:
    static constexpr const char* envKey = "KOVRA_AX_ELECTRON";
    static const std::set<std::string>& excludedBundles();

    struct Launch {
        std::optional<std::string> bundleID;
        std::optional<std::filesystem::path> bundleURL;
        double launchedAt = 0; // seconds since 1970; 0 when unknown
    };
    struct Services {
        /// The running program of a process id; none when it has quit.
        std::function<std::optional<Launch>(int32_t pid)> launch;
        std::function<bool(const std::filesystem::path&)> exists = [](const std::filesystem::path& p) {
            std::error_code ec;
            return std::filesystem::exists(p, ec);
        };
        /// The marker inside a bundle folder.
        std::string marker = "Contents/Frameworks/Electron Framework.framework";
        std::function<std::map<std::string, std::string>()> env;
    };

    explicit ElectronAX(Services services);

    /// True only when it has just switched the program's tree on.
    bool ensure(platform::WindowElements& elements, int32_t pid);

    static bool enabled(const std::map<std::string, std::string>& env);
    bool shouldEnable(const std::optional<std::string>& bundleID,
        const std::optional<std::filesystem::path>& bundleURL, bool enabled) const;
    bool isElectron(const std::optional<std::filesystem::path>& bundleURL) const;
    /// "<pid>-<seconds since 1970 with a fraction>".
    static std::string launchKey(int32_t pid, double launchedAt);

private:
    Services services_;
    std::mutex lock_;
    std::set<std::string> tried_;
};

} // namespace kovra
