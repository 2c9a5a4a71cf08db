#include "engine/displays/display_mode_policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace kovra {

DisplayModeDescriptor DisplayModeDescriptor::from(const platform::ScreenMode& m)
{
    return { m.id, m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate, m.usableForDesktop };
}

std::string DisplayModeDescriptor::pointLabel() const
{
    return std::to_string(width) + "x" + std::to_string(height);
}

bool DisplayModeDescriptor::sameGeometry(const DisplayModeDescriptor& o) const
{
    return width == o.width && height == o.height && pixelWidth == o.pixelWidth
        && pixelHeight == o.pixelHeight;
}

nlohmann::json DisplayModeDescriptor::json() const
{
    return { { "id", id }, { "width", width }, { "height", height }, { "pixelWidth", pixelWidth },
        { "pixelHeight", pixelHeight }, { "refreshRate", refreshRate },
        { "isUsableForDesktopGUI", isUsableForDesktopGUI } };
}

std::optional<DisplayModeDescriptor> DisplayModeDescriptor::fromJson(const nlohmann::json& v)
{
    if (!v.is_object())
        return std::nullopt;
    const auto integer = [&](const char* key) { return v.contains(key) && v[key].is_number_integer(); };
    if (!integer("id") || !integer("width") || !integer("height") || !integer("pixelWidth")
        || !integer("pixelHeight") || !v.contains("refreshRate") || !v["refreshRate"].is_number()
        || !v.contains("isUsableForDesktopGUI") || !v["isUsableForDesktopGUI"].is_boolean())
        return std::nullopt;
    const auto id = v["id"].get<int64_t>();
    if (id < 0 || id > int64_t(UINT32_MAX))
        return std::nullopt;
    return DisplayModeDescriptor { uint32_t(id), v["width"].get<int>(), v["height"].get<int>(),
        v["pixelWidth"].get<int>(), v["pixelHeight"].get<int>(), v["refreshRate"].get<double>(),
        v["isUsableForDesktopGUI"].get<bool>() };
}

DisplayModeStep DisplayModeStep::from(const DisplayModeDescriptor& m)
{
    return { m.id, m.width, m.height, m.pixelWidth, m.pixelHeight, std::round(m.refreshRate * 100) / 100 };
}

nlohmann::json DisplayModeStep::json() const
{
    return { { "id", id }, { "w", w }, { "h", h }, { "pw", pw }, { "ph", ph }, { "hz", hz } };
}

std::vector<DisplayModeStep> DisplayModePolicy::steps(
    const std::vector<DisplayModeDescriptor>& modes, const std::optional<DisplayModeDescriptor>& baseline)
{
    if (!baseline || baseline->width < 1 || baseline->height < 1)
        return {};
    const double aspect = double(baseline->width) / baseline->height;
    const bool hiDPI = baseline->isHiDPI();
    std::map<std::string, DisplayModeDescriptor> best;
    for (const auto& m : modes) {
        if (m.height <= 0 || !m.isUsableForDesktopGUI || m.width <= baseline->width
            || m.height <= baseline->height || m.isHiDPI() != hiDPI
            || std::fabs(double(m.width) / m.height - aspect) / aspect > aspectTolerance)
            continue;
        auto [it, inserted] = best.emplace(m.pointLabel(), m);
        if (inserted)
            continue;
        const auto& held = it->second;
        bool better = false;
        if (std::isnan(m.refreshRate) || std::isnan(held.refreshRate))
            better = false;
        else if (m.refreshRate != held.refreshRate)
            better = m.refreshRate > held.refreshRate;
        else if (m.pixelWidth != held.pixelWidth)
            better = m.pixelWidth > held.pixelWidth;
        else
            better = m.id < held.id;
        if (better)
            it->second = m;
    }
    std::vector<DisplayModeDescriptor> larger;
    for (const auto& [label, m] : best)
        larger.push_back(m);
    std::stable_sort(larger.begin(), larger.end(), [](const auto& a, const auto& b) {
        const int64_t areaA = int64_t(a.width) * a.height;
        const int64_t areaB = int64_t(b.width) * b.height;
        return areaA != areaB ? areaA < areaB : a.width < b.width;
    });
    std::vector<DisplayModeStep> out { DisplayModeStep::from(*baseline) };
    for (const auto& m : larger)
        out.push_back(DisplayModeStep::from(m));
    return out;
}

std::optional<DisplayModeStep> DisplayModePolicy::step(uint32_t id, const std::vector<DisplayModeStep>& steps)
{
    for (const auto& s : steps) {
        if (s.id == id)
            return s;
    }
    return std::nullopt;
}

} // namespace kovra
