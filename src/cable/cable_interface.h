// Which network interfaces are the cable: one that Linux's Thunderbolt networking driver drives
// (the driver behind <root>/sys/class/net/<name>/device/driver is "thunderbolt-net"), or one the
// person named in the setting "cable.interfacePrefixes" (comma-separated name prefixes). A name
// alone proves nothing: "bridge0" or "br0" is an ordinary LAN or virtual-machine bridge on Linux.
// The host gateway, the host controller, the viewer's connection legs and the cable link all ask
// this one rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::cable {

inline constexpr const char* kCableInterfacePrefixesKey = "cable.interfacePrefixes";
inline constexpr const char* kThunderboltNetDriver = "thunderbolt-net";
/// Names the folder under which "sys/class/net" is read (tests point it at a tree of their own).
inline constexpr const char* kSysRootVariable = "KOVRA_SYS_ROOT";

/// The rule: `driver` (of the interface's device, none when it has none) is thunderbolt-net, or
/// `name` begins with one of the person's `named` prefixes.
bool isCableInterfaceName(
    std::string_view name, const std::optional<std::string>& driver, const std::vector<std::string>& named);
/// The setting's prefixes (blank entries dropped).
std::vector<std::string> cableInterfaceExtras();
/// The root the rule reads sysfs under: $KOVRA_SYS_ROOT, else "/".
std::string sysRoot();
/// The rule with the interface's driver from sysfs and the setting's prefixes.
bool isCableInterface(std::string_view name);

} // namespace kovra::cable
