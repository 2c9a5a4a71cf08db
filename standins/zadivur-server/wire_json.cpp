#include "wire_json.h"

#include <cmath>

namespace kovra::zadivur_server {

std::optional<nlohmann::json> parseWireObject(std::string_view text, std::string& error, int maxDepth)
{
    bool tooDeep = false;
    // The callback sees every value with its depth; refusing deep ones keeps dump() and the
    // protobuf reader away from input nested thousands deep.
    auto limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > maxDepth)
            tooDeep = true;
        return !tooDeep;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit, false);
    if (tooDeep) {
        error = "JSON nested deeper than " + std::to_string(maxDepth);
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = "body is not a JSON object";
        return std::nullopt;
    }
    return value;
}

WireFields::WireFields(const nlohmann::json& value)
    : value_(value)
{
    if (!value_.is_object())
        fail("not a JSON object");
}

void WireFields::fail(const std::string& problem)
{
    if (error_.empty())
        error_ = problem;
}

const nlohmann::json* WireFields::member(const char* key) const
{
    if (!value_.is_object())
        return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

std::string WireFields::string(const char* key, const std::string& fallback)
{
    const nlohmann::json* m = member(key);
    if (!m)
        return fallback;
    if (!m->is_string()) {
        fail(std::string("\"") + key + "\" must be a string");
        return fallback;
    }
    return m->get<std::string>();
}

bool WireFields::boolean(const char* key, bool fallback)
{
    const nlohmann::json* m = member(key);
    if (!m)
        return fallback;
    if (!m->is_boolean()) {
        fail(std::string("\"") + key + "\" must be true or false");
        return fallback;
    }
    return m->get<bool>();
}

std::optional<bool> WireFields::optionalBoolean(const char* key)
{
    if (!member(key))
        return std::nullopt;
    return boolean(key, false);
}

int64_t WireFields::integer(const char* key, int64_t lo, int64_t hi, int64_t fallback)
{
    const nlohmann::json* m = member(key);
    if (!m)
        return fallback;
    const std::string range = "\"" + std::string(key) + "\" must be an integer from " + std::to_string(lo)
        + " to " + std::to_string(hi);
    if (m->is_number_unsigned()) {
        const uint64_t v = m->get<uint64_t>();
        if (hi >= 0 && v <= uint64_t(hi) && int64_t(v) >= lo)
            return int64_t(v);
    } else if (m->is_number_integer()) {
        const int64_t v = m->get<int64_t>();
        if (v >= lo && v <= hi)
            return v;
    } else if (m->is_number_float()) {
        // Compared as doubles before converting (a cast of an out-of-range double is undefined);
        // hi + 1 because double(INT64_MAX) rounds up to 2^63.
        const double v = m->get<double>();
        if (std::isfinite(v) && std::trunc(v) == v && v >= double(lo) && v < double(hi) + 1.0)
            return int64_t(v);
    }
    fail(range);
    return fallback;
}

const nlohmann::json* WireFields::object(const char* key)
{
    const nlohmann::json* m = member(key);
    if (m && !m->is_object()) {
        fail(std::string("\"") + key + "\" must be an object");
        return nullptr;
    }
    return m;
}

std::map<std::string, std::string> WireFields::stringMap(const char* key)
{
    std::map<std::string, std::string> out;
    const nlohmann::json* m = object(key);
    if (!m)
        return out;
    for (const auto& [k, v] : m->items()) {
        if (!v.is_string()) {
            fail(std::string("\"") + key + "\" values must be strings");
            return {};
        }
        out[k] = v.get<std::string>();
    }
    return out;
}

} // namespace kovra::zadivur_server
