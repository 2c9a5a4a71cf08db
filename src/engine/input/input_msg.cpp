#include "engine/input/input_msg.h"

#include "engine/input/message_fields.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kovra {

namespace {

using nlohmann::json;

// Each reader answers false when the key's value has the wrong type.
bool read(const json& o, const char* key, std::optional<std::string>& out)
{
    return readOptionalString(o, key, out);
}

bool read(const json& o, const char* key, std::optional<double>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return true;
    }
    if (!it->is_number()) {
        return false;
    }
    out = it->get<double>();
    return true;
}

bool read(const json& o, const char* key, std::optional<int64_t>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return true;
    }
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return true;
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
        out = int64_t(it->get<uint64_t>());
        return true;
    }
    // A whole number written with a fraction part (2.0) still names an integer.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
            out = int64_t(v);
            return true;
        }
    }
    return false;
}

bool read(const json& o, const char* key, std::optional<uint64_t>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return true;
    }
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        out = uint64_t(it->get<int64_t>());
        return true;
    }
    return false;
}

bool read(const json& o, const char* key, std::optional<bool>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return true;
    }
    if (!it->is_boolean()) {
        return false;
    }
    out = it->get<bool>();
    return true;
}

} // namespace

std::optional<InputMsg> InputMsg::decode(std::string_view bytes)
{
    const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!o.is_object()) {
        return std::nullopt;
    }
    const auto t = o.find("t");
    if (t == o.end() || !t->is_string()) {
        return std::nullopt;
    }
    InputMsg m;
    m.t = t->get<std::string>();
    const bool ok = read(o, "x", m.x) && read(o, "y", m.y) && read(o, "button", m.button)
        && read(o, "count", m.count) && read(o, "dx", m.dx) && read(o, "dy", m.dy) && read(o, "code", m.code)
        && read(o, "down", m.down) && read(o, "flags", m.flags) && read(o, "s", m.s) && read(o, "app", m.app)
        && read(o, "phase", m.phase) && read(o, "u", m.u) && read(o, "ph", m.ph) && read(o, "f", m.f)
        && read(o, "seq", m.seq) && read(o, "png", m.png) && read(o, "gk", m.gk) && read(o, "hk", m.hk)
        && read(o, "id", m.id) && read(o, "i", m.i) && read(o, "n", m.n) && read(o, "b64", m.b64)
        && read(o, "g", m.g) && read(o, "along", m.along) && read(o, "across", m.across)
        && read(o, "released", m.released) && read(o, "four", m.four) && read(o, "seen", m.seen)
        && read(o, "concealed", m.concealed) && read(o, "dry", m.dry);
    if (!ok) {
        return std::nullopt;
    }
    return m;
}

} // namespace kovra
