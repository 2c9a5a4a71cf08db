#include "parlane/support/client_utilities.h"

#include "parlane/support/value_helpers.h"

#include <array>
#include <charconv>
#include <cmath>

namespace parlane {

AttributeMap computeAttributesDiff(const AttributeMap& oldValues, const AttributeMap& newValues)
{
    AttributeMap diff;
    for (const auto& [key, value] : newValues) {
        const auto old = oldValues.find(key);
        if (old == oldValues.end() || old->second != value) {
            diff[key] = value;
        }
    }
    for (const auto& [key, value] : oldValues) {
        if (!newValues.contains(key)) {
            diff[key] = "";
        }
    }
    return diff;
}

std::string shortestDecimal(double value)
{
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    }
    std::array<char, 64> buffer {};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
    // to_chars may pick exponent form for large or tiny values; fixed form keeps the "x.y" shape.
    if (text.find_first_of("eE") != std::string::npos) {
        const auto [fixedEnd, fixedEc]
            = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
        text.assign(buffer.data(), fixedEc == std::errc() ? fixedEnd : buffer.data());
    }
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string format(std::uint64_t bps)
{
    static constexpr std::array<const char*, 7> units { "", "K", "M", "G", "T", "P", "E" };
    double x = static_cast<double>(bps);
    std::size_t index = 0;
    if (bps > 1000) {
        do {
            x /= 1000.0;
            ++index;
        } while (x > 1000.0 && index + 1 < units.size());
    }
    return shortestDecimal(rounded(x, 2)) + units[index] + "bps";
}

} // namespace parlane
