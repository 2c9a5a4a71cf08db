#include "app/viewer/input/locale_free_number.h"

#include <charconv>
#include <cmath>

namespace kovra::viewer {

std::string fixedDecimal(double value, int decimals)
{
    if (!std::isfinite(value))
        value = 0;
    char buffer[400];
    auto [end, err]
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (err != std::errc {})
        return "0";
    return std::string(buffer, end);
}

} // namespace kovra::viewer
