#include "engine/input/input_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kovra::input_format {

std::string decimal(double v)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string s(buffer, r.ptr);
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

std::string hex(uint64_t v)
{
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, 16);
    return std::string(buffer, r.ptr);
}

int64_t whole(double v)
{
    if (!std::isfinite(v)) {
        return 0;
    }
    if (v >= 9.2e18) {
        return INT64_MAX;
    }
    if (v <= -9.2e18) {
        return INT64_MIN;
    }
    return int64_t(v);
}

std::string fixed(double v, int places)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", places, v);
    return buffer;
}

} // namespace kovra::input_format
