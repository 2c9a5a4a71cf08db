// Power management: keeping the display awake while the screen is shared, waking it for a
// viewer (declared user activity), and the battery / charger state of the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

/// Identifies one held assertion; 0 is none.
using PowerAssertionId = uint32_t;

/// Status of a power call: 0 on success, otherwise a failure code for the log.
inline constexpr int powerSuccess = 0;
inline constexpr int powerNotAvailable = -1; // neither the display server nor a session service answers
inline constexpr int powerUnknownAssertion = -2;

enum class PowerSource { battery, charger, unknown };

struct BatteryState {
    bool hasBattery = false; // a system battery is installed (peripheral batteries do not count)
    PowerSource providing = PowerSource::unknown; // what the machine runs on now
    std::optional<int> percent; // charge of the system batteries, 0…100
    bool charging = false;
    bool operator==(const BatteryState&) const = default;
};

/// Thread-safe. Every assertion still held is released when the object goes.
class Power {
public:
    virtual ~Power() = default;
    virtual std::string backendName() const = 0;
    /// Keeps the display from idling into the screen saver or sleep while held. 0 on failure.
    virtual PowerAssertionId preventDisplaySleep(const std::string& name) = 0;
    /// Declares user activity: the screen saver is reset, the display switched on, and kept
    /// awake until the assertion is released. `id` in: an assertion of this kind to renew (0 or
    /// unknown: none); out: the assertion now held (unchanged on failure). Returns a status.
    virtual int declareUserActivity(const std::string& name, PowerAssertionId& id) = 0;
    /// Releases a held assertion; powerUnknownAssertion for an id not held.
    virtual int release(PowerAssertionId id) = 0;
    virtual BatteryState batteryState() = 0;
};

/// Battery and charger from a power_supply class folder (/sys/class/power_supply layout).
BatteryState readBatteryState(const std::filesystem::path& powerSupplyRoot);

/// The system's power facility: the session's org.freedesktop.ScreenSaver service when it runs,
/// else the X display (`displayName` empty: $DISPLAY) through MIT-SCREEN-SAVER and DPMS, else
/// the simulated one. Battery facts come from `powerSupplyRoot`.
std::unique_ptr<Power> createPower(const std::string& displayName = {},
    const std::filesystem::path& powerSupplyRoot = "/sys/class/power_supply");

} // namespace kovra::platform
