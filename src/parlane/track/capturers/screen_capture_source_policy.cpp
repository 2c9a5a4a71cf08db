#include "parlane/track/capturers/screen_capture_source_policy.h"

#include <QString>

#include <algorithm>

namespace parlane {

bool isCurrentApplicationWindow(const std::optional<std::string>& owningBundleIdentifier,
    const std::optional<std::string>& currentIdentifier)
{
    return owningBundleIdentifier == currentIdentifier;
}

namespace {
std::string composed(const std::string& text)
{
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}
} // namespace

bool applicationNameLess(const std::string& a, const std::string& b)
{
    // UTF-8 byte order (compared unsigned) is the order of Unicode scalar values.
    return composed(a) < composed(b);
}

std::vector<kovra::platform::WindowInfo> shareableWindows(
    const std::vector<kovra::platform::WindowInfo>& windows, bool includeCurrentApplication,
    const std::optional<std::string>& currentApplicationIdentifier)
{
    std::vector<kovra::platform::WindowInfo> kept;
    for (const auto& window : windows) {
        if (!includeCurrentApplication) {
            std::optional<std::string> owner;
            if (window.owningApplication)
                owner = window.owningApplication->bundleIdentifier;
            if (isCurrentApplicationWindow(owner, currentApplicationIdentifier))
                continue;
        }
        if (!window.owningApplication || window.windowLayer != 0)
            continue;
        // Comparisons with NaN are false, so a size that is not a number fails.
        if (!(window.frame.width >= 100) || !(window.frame.height >= 100))
            continue;
        kept.push_back(window);
    }
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        keys.emplace_back(composed(kept[i].owningApplication->applicationName), i);
    std::stable_sort(
        keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<kovra::platform::WindowInfo> sorted;
    sorted.reserve(kept.size());
    for (const auto& key : keys)
        sorted.push_back(kept[key.second]);
    return sorted;
}

} // namespace parlane
