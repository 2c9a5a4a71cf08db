// Small helpers shared by the client: attribute differences and bit-rate texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace parlane {

using AttributeMap = std::map<std::string, std::string>;

// Added and changed keys with their new values; removed keys with "". Unchanged keys are left out.
AttributeMap computeAttributesDiff(const AttributeMap& oldValues, const AttributeMap& newValues);

// "1.5Kbps", "999.0bps", "2.5Mbps": divided by 1000 while above 1000, two decimals, units up to "E".
std::string format(std::uint64_t bps);

// Shortest decimal text of `value` that reads back the same, with at least one digit after the point.
std::string shortestDecimal(double value);

} // namespace parlane
