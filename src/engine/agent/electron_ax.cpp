#include "engine/agent/electron_ax.h"

#include <cstdio>

namespace kovra {

const std::set<std::string>& ElectronAX::excludedBundles()
{
    static const std::set<std::string> bundles { "com.anthropic.claudefordesktop" };
    return bundles;
}

ElectronAX::ElectronAX(Services services)
    : services_(std::move(services))
{
}

std::string ElectronAX::launchKey(int32_t pid, double launchedAt)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d-%.6f", pid, launchedAt);
    return text;
}

bool ElectronAX::enabled(const std::map<std::string, std::string>& env)
{
    const auto it = env.find(envKey);
    return it == env.end() || it->second != "0";
}

bool ElectronAX::isElectron(const std::optional<std::filesystem::path>& bundleURL) const
{
    return bundleURL && services_.exists(*bundleURL / services_.marker);
}

bool ElectronAX::shouldEnable(const std::optional<std::string>& bundleID,
    const std::optional<std::filesystem::path>& bundleURL, bool on) const
{
    if (!on || (bundleID && excludedBundles().count(*bundleID)) || !bundleURL)
        return false;
    return isElectron(bundleURL);
}

bool ElectronAX::ensure(platform::WindowElements& elements, int32_t pid)
{
    const auto launch = services_.launch ? services_.launch(pid) : std::nullopt;
    {
        std::lock_guard guard(lock_);
        if (!tried_.insert(launchKey(pid, launch ? launch->launchedAt : 0.0)).second)
            return false;
    }
    if (!launch)
        return false;
    const auto env = services_.env ? services_.env() : std::map<std::string, std::string> {};
    if (!shouldEnable(launch->bundleID, launch->bundleURL, enabled(env)))
        return false;
    return elements.setApplicationFlag(pid, "AXManualAccessibility", true)
        == platform::WindowElements::pressed;
}

} // namespace kovra
