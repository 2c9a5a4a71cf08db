#include "engine/control/control_msg.h"

#include "engine/input/message_fields.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace kovra {

namespace {

using nlohmann::json;

// Each reader leaves the field absent for a missing key or null and answers false when the
// value has another type than the field's.
bool readControlField(const json& o, const char* key, std::optional<std::string>& out)
{
    return readOptionalString(o, key, out);
}

bool readControlField(const json& o, const char* key, std::optional<bool>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    if (!it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

bool readControlField(const json& o, const char* key, std::optional<double>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    if (!it->is_number())
        return false;
    out = it->get<double>();
    return true;
}

// A whole number inside [low, high]; a number written with a zero fraction part (30.0, 3e1)
// still names that whole number, any other fraction fails.
std::optional<int64_t> wholeNumberIn(const json& value, int64_t low, int64_t high)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        const auto n = static_cast<int64_t>(u);
        return n >= low && n <= high ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        return n >= low && n <= high ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first double past the int64 range.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18
            || d >= 9.2233720368547758e18)
            return std::nullopt;
        const auto n = static_cast<int64_t>(d);
        return n >= low && n <= high ? std::optional(n) : std::nullopt;
    }
    return std::nullopt;
}

bool readControlField(const json& o, const char* key, std::optional<int64_t>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    out = wholeNumberIn(*it, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    return out.has_value();
}

bool readControlField(const json& o, const char* key, std::optional<uint32_t>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    const auto n = wholeNumberIn(*it, 0, std::numeric_limits<uint32_t>::max());
    if (!n)
        return false;
    out = static_cast<uint32_t>(*n);
    return true;
}

bool readControlField(const json& o, const char* key, std::optional<std::vector<std::string>>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    if (!it->is_array())
        return false;
    std::vector<std::string> list;
    list.reserve(it->size());
    for (const auto& element : *it) {
        if (!element.is_string())
            return false;
        list.push_back(element.get<std::string>());
    }
    out = std::move(list);
    return true;
}

// The object of a packet with a string "t", or none.
std::optional<json> controlObject(std::string_view text)
{
    auto parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string())
        return std::nullopt;
    return parsed;
}

std::string_view viewOf(const QByteArray& packet)
{
    return std::string_view(packet.constData(), static_cast<size_t>(packet.size()));
}

} // namespace

std::optional<ControlMsg> ControlMsg::decode(std::string_view text)
{
    const auto object = controlObject(text);
    if (!object)
        return std::nullopt;
    const json& o = *object;
    ControlMsg m;
    m.t = o.at("t").get<std::string>();
    const bool ok = readControlField(o, "id", m.id) && readControlField(o, "on", m.on)
        && readControlField(o, "did", m.did) && readControlField(o, "seq", m.seq)
        && readControlField(o, "ago", m.ago) && readControlField(o, "box", m.box)
        && readControlField(o, "x", m.x) && readControlField(o, "y", m.y) && readControlField(o, "w", m.w)
        && readControlField(o, "h", m.h) && readControlField(o, "v", m.v) && readControlField(o, "via", m.via)
        && readControlField(o, "ss", m.ss) && readControlField(o, "idle", m.idle)
        && readControlField(o, "f", m.f) && readControlField(o, "app", m.app)
        && readControlField(o, "names", m.names) && readControlField(o, "bundle", m.bundle)
        && readControlField(o, "token", m.token) && readControlField(o, "env", m.env)
        && readControlField(o, "topic", m.topic) && readControlField(o, "takeover", m.takeover)
        && readControlField(o, "shape", m.shape) && readControlField(o, "aspect", m.aspect)
        && readControlField(o, "target", m.target) && readControlField(o, "maxDim", m.maxDim)
        && readControlField(o, "cropDim", m.cropDim) && readControlField(o, "h265", m.h265)
        && readControlField(o, "chroma444", m.chroma444) && readControlField(o, "tenBit", m.tenBit)
        && readControlField(o, "mbps", m.mbps) && readControlField(o, "who", m.who)
        && readControlField(o, "sid", m.sid) && readControlField(o, "from", m.from)
        && readControlField(o, "pxW", m.pxW) && readControlField(o, "pxH", m.pxH)
        && readControlField(o, "scale", m.scale) && readControlField(o, "hz", m.hz)
        && readControlField(o, "vid", m.vid) && readControlField(o, "zoom", m.zoom)
        && readControlField(o, "model", m.model) && readControlField(o, "idiom", m.idiom)
        && readControlField(o, "disp", m.disp) && readControlField(o, "dispName", m.dispName)
        && readControlField(o, "dev", m.dev) && readControlField(o, "op", m.op);
    if (!ok)
        return std::nullopt;
    return m;
}

std::optional<std::string> VerbPeek::verb(const QByteArray& packet)
{
    if (packet.size() > maxPeekBytes)
        return std::nullopt;
    const auto object = controlObject(viewOf(packet));
    if (!object)
        return std::nullopt;
    return object->at("t").get<std::string>();
}

bool VerbPeek::isWatchingVerb(const QByteArray& packet)
{
    return verb(packet) == "watching";
}

std::string VerbPeek::unboundedVerb(const QByteArray& packet)
{
    const auto object = controlObject(viewOf(packet));
    return object ? object->at("t").get<std::string>() : std::string();
}

} // namespace kovra
