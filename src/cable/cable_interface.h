// Which network interfaces are the cable: names beginning "bridge" (a Thunderbolt bridge on some
// systems) or "thunderbolt" (Linux's thunderbolt-net), plus the prefixes the person names in the
// setting "cable.interfacePrefixes" (comma-separated). The host controller, the viewer's
// connection legs and the cable link all ask this one rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra::cable {

inline constexpr const char* kCableInterfacePrefixesKey = "cable.interfacePrefixes";

/// The rule with the extra prefixes given.
bool isCableInterfaceName(std::string_view name, const std::vector<std::string>& extraPrefixes);
/// The setting's prefixes (blank entries dropped).
std::vector<std::string> cableInterfaceExtras();
/// The rule with the setting's prefixes.
bool isCableInterface(std::string_view name);

} // namespace kovra::cable
