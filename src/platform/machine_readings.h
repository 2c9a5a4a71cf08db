// Whether this machine has a lid, whether the lid is closed and whether a system battery is
// installed: from UPower on the system bus (LidIsPresent, LidIsClosed, the display device), and
// from the kernel's files when UPower does not answer; and whether the firmware names it a laptop.
#pragma once

#include <filesystem>
#include <optional>

namespace kovra::platform {

struct MachineReadings {
    bool hasLid = false;
    bool lidClosed = false;
    bool batteryInstalled = false;
    bool operator==(const MachineReadings&) const = default;
};

/// UPower's answer; none when it is not on the system bus (or does not answer within 0.5 s).
std::optional<MachineReadings> upowerReadings();
/// The kernel's: an ACPI lid under <proc>/acpi/button/lid (its "state" saying closed), a
/// present "Battery" under <sys>/class/power_supply.
MachineReadings kernelReadings(
    const std::filesystem::path& procRoot = "/proc", const std::filesystem::path& sysRoot = "/sys");
/// UPower's, else the kernel's.
MachineReadings machineReadings();
/// Whether the firmware calls this machine portable: <sys>/class/dmi/id/chassis_type is 8
/// (portable), 9 (laptop), 10 (notebook) or 14 (sub-notebook).
bool laptopChassis(const std::filesystem::path& sysRoot = "/sys");
/// A laptop by the kernel's files: a system battery (as kernelReadings counts one) or a laptop
/// chassis.
bool kernelSaysLaptop(const std::filesystem::path& sysRoot = "/sys");

} // namespace kovra::platform
