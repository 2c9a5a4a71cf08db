#include "app/viewer/support/json_fields.h"

#include <cmath>
#include <limits>

namespace kovra::json_fields {

const nlohmann::json* memberOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringField(const nlohmann::json& object, const char* key)
{
    const auto* v = memberOf(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> numberField(const nlohmann::json& object, const char* key)
{
    const auto* v = memberOf(object, key);
    if (!v || !v->is_number())
        return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<bool> boolField(const nlohmann::json& object, const char* key)
{
    const auto* v = memberOf(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> checkedInt(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exactly representable; anything at or past it does not fit.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (whole >= kTwoTo63 || whole < -kTwoTo63)
        return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::optional<std::int64_t> checkedInt(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return checkedInt(value.get<double>());
    return std::nullopt;
}

std::optional<std::int64_t> intField(const nlohmann::json& object, const char* key)
{
    const auto* v = memberOf(object, key);
    return v ? checkedInt(*v) : std::nullopt;
}

std::optional<std::int64_t> intFieldIn(
    const nlohmann::json& object, const char* key, std::int64_t lo, std::int64_t hi)
{
    auto n = intField(object, key);
    if (!n || *n < lo || *n > hi)
        return std::nullopt;
    return n;
}

std::string jsonEscaped(const std::string& text)
{
    // The serialiser's string form without its quotation marks.
    const std::string quoted
        = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

} // namespace kovra::json_fields
