#include "platform/power.h"

#include "platform/sim/sim_power.h"
#include "platform/x11/x11_power.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace kovra::platform {

namespace {

std::optional<std::string> readLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::optional<long long> readNumber(const std::filesystem::path& path)
{
    const auto text = readLine(path);
    if (!text || text->empty())
        return std::nullopt;
    try {
        size_t used = 0;
        const long long value = std::stoll(*text, &used);
        if (used != text->size())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

BatteryState readBatteryState(const std::filesystem::path& powerSupplyRoot)
{
    BatteryState state;
    std::error_code error;
    bool anyExternal = false;
    bool externalOnline = false;
    bool discharging = false;
    long long percentSum = 0;
    int percentCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(powerSupplyRoot, error)) {
        const auto& dir = entry.path();
        const auto type = readLine(dir / "type");
        if (!type)
            continue;
        if (*type == "Battery") {
            if (readLine(dir / "scope") == std::optional<std::string>("Device"))
                continue; // a mouse or keyboard battery
            if (readNumber(dir / "present") == std::optional<long long>(0))
                continue;
            state.hasBattery = true;
            const auto status = readLine(dir / "status").value_or("Unknown");
            state.charging = state.charging || status == "Charging";
            discharging = discharging || status == "Discharging";
            if (const auto capacity = readNumber(dir / "capacity");
                capacity && *capacity >= 0 && *capacity <= 100) {
                percentSum += *capacity;
                ++percentCount;
            }
        } else {
            // Mains, USB, USB_C, …: external supplies.
            anyExternal = true;
            externalOnline = externalOnline || readNumber(dir / "online").value_or(0) > 0;
        }
    }
    if (percentCount > 0)
        state.percent = int(percentSum / percentCount);
    if (externalOnline)
        state.providing = PowerSource::charger;
    else if (state.hasBattery && (anyExternal || discharging))
        state.providing = PowerSource::battery;
    else if (!state.hasBattery && anyExternal)
        state.providing = PowerSource::unknown; // an external supply listed as offline and no battery
    return state;
}

std::unique_ptr<Power> createPower(
    const std::string& displayName, const std::filesystem::path& powerSupplyRoot)
{
    if (auto power = X11Power::open(displayName, powerSupplyRoot, X11Power::SessionService::whenPresent))
        return power;
    auto sim = std::make_unique<SimPower>();
    sim->setBatteryState(readBatteryState(powerSupplyRoot));
    return sim;
}

} // namespace kovra::platform
