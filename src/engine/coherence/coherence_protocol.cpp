#include "engine/coherence/coherence_protocol.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace kovra::coherence {

using nlohmann::json;

namespace {

template <typename E, size_t N>
std::optional<E> fromTable(const std::array<std::string_view, N>& names, std::string_view text)
{
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return E(i);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 5> classNames { "normal", "ephemeral", "sheet", "panel", "unknown" };
constexpr std::array<std::string_view, 5> commandNames { "close", "minimize", "deminimize", "zoom", "raise" };
constexpr std::array<std::string_view, 5> goneNames { "closed", "attachFailed", "noFrames", "stopped",
    "viewerGone" };
constexpr std::array<std::string_view, 7> kindNames { "move", "down", "up", "drag", "scroll", "key", "text" };
constexpr std::array<std::string_view, 15> verbNames { "coh.list", "coh.attach", "coh.detach", "coh.input",
    "coh.geom", "coh.cmd", "coh.reshape", "coh.shaped", "coh.roster", "coh.win.new", "coh.win.meta",
    "coh.win.gone", "coh.win.restack", "coh.sync.begin", "coh.sync.end" };

// A failure with its description; thrown inside the decoder only.
struct Undecodable {
    std::string description;
};

std::string joinPath(const std::vector<std::string>& path, const std::string& key)
{
    std::string out;
    for (const auto& p : path)
        out += p + ".";
    return out + key;
}

std::string numberText(const json& value)
{
    return value.dump();
}

// Reads one object's keys with the strict rules; `path` names where it sits for the messages.
class Reader {
public:
    Reader(const json& object, std::vector<std::string> path)
        : object_(object)
        , path_(std::move(path))
    {
    }

    const json* find(const std::string& key) const
    {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    bool has(const std::string& key) const { return find(key) != nullptr; }

    [[noreturn]] void wrongType(const std::string& key, const char* type) const
    {
        throw Undecodable { "wrong type for '" + joinPath(path_, key) + "' (expected " + type + ")" };
    }
    [[noreturn]] void nullValue(const std::string& key, const char* type) const
    {
        throw Undecodable { "null for '" + joinPath(path_, key) + "' (expected " + type + ")" };
    }
    [[noreturn]] static void missing(const std::string& key)
    {
        throw Undecodable { "missing key '" + key + "'" };
    }
    [[noreturn]] static void corrupt(const std::string& what) { throw Undecodable { "corrupt: " + what }; }

    // Present and not null, else nullptr; null for a required key is a failure.
    const json* value(const std::string& key, const char* type, bool required) const
    {
        const json* v = find(key);
        if (!v) {
            if (required)
                missing(key);
            return nullptr;
        }
        if (v->is_null()) {
            if (required)
                nullValue(key, type);
            return nullptr;
        }
        return v;
    }

    template <typename I>
    std::optional<I> integer(const std::string& key, const char* type, bool required) const
    {
        const json* v = value(key, type, required);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            wrongType(key, type);
        if (v->is_number_unsigned()) {
            const auto u = v->get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<I>::max()))
                corrupt("Parsed JSON number <" + numberText(*v) + "> does not fit in " + type + ".");
            return I(u);
        }
        if (v->is_number_integer()) {
            const auto s = v->get<int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                if (s < 0)
                    corrupt("Parsed JSON number <" + numberText(*v) + "> does not fit in " + type + ".");
                if (uint64_t(s) > uint64_t(std::numeric_limits<I>::max()))
                    corrupt("Parsed JSON number <" + numberText(*v) + "> does not fit in " + type + ".");
            } else {
                if (s < int64_t(std::numeric_limits<I>::min()) || s > int64_t(std::numeric_limits<I>::max()))
                    corrupt("Parsed JSON number <" + numberText(*v) + "> does not fit in " + type + ".");
            }
            return I(s);
        }
        // A float is taken when it is a whole number inside the range.
        const double d = v->get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d || d < double(std::numeric_limits<I>::min())
            || d >= std::ldexp(1.0, std::numeric_limits<I>::digits))
            corrupt("Parsed JSON number <" + numberText(*v) + "> does not fit in " + type + ".");
        return I(d);
    }

    std::optional<double> number(const std::string& key, bool required) const
    {
        const json* v = value(key, "Double", required);
        if (!v)
            return std::nullopt;
        if (!v->is_number())
            wrongType(key, "Double");
        return v->get<double>();
    }

    std::optional<std::string> string(const std::string& key, bool required) const
    {
        const json* v = value(key, "String", required);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            wrongType(key, "String");
        return v->get<std::string>();
    }

    std::optional<bool> boolean(const std::string& key, bool required) const
    {
        const json* v = value(key, "Bool", required);
        if (!v)
            return std::nullopt;
        if (!v->is_boolean())
            wrongType(key, "Bool");
        return v->get<bool>();
    }

    template <typename E>
    std::optional<E> enumeration(const std::string& key, bool required,
        std::optional<E> (*from)(std::string_view), const char* typeName) const
    {
        auto text = string(key, required);
        if (!text)
            return std::nullopt;
        auto e = from(*text);
        if (!e)
            corrupt("Cannot initialize " + std::string(typeName) + " from invalid String value " + *text);
        return e;
    }

    // A nested object; nullopt when absent.
    std::optional<Reader> object(const std::string& key, const char* type, bool required) const
    {
        const json* v = value(key, type, required);
        if (!v)
            return std::nullopt;
        if (!v->is_object())
            wrongType(key, type);
        auto path = path_;
        path.push_back(key);
        return Reader(*v, std::move(path));
    }

    const json* array(const std::string& key, bool required) const
    {
        const json* v = value(key, "Array", required);
        if (!v)
            return nullptr;
        if (!v->is_array())
            wrongType(key, "Array");
        return v;
    }

    const std::vector<std::string>& path() const { return path_; }

private:
    const json& object_;
    std::vector<std::string> path_;
};

WireRect readRect(const Reader& r)
{
    return { *r.number("x", true), *r.number("y", true), *r.number("w", true), *r.number("h", true) };
}

WireSize readSize(const Reader& r)
{
    return { *r.number("w", true), *r.number("h", true) };
}

json rectJson(const WireRect& rect)
{
    return { { "x", rect.x }, { "y", rect.y }, { "w", rect.w }, { "h", rect.h } };
}

json sizeJson(const WireSize& size)
{
    return { { "w", size.w }, { "h", size.h } };
}

RemoteWindow readWindow(const Reader& r)
{
    RemoteWindow w;
    w.windowID = *r.integer<uint32_t>("windowID", "UInt32", true);
    w.pid = *r.integer<int32_t>("pid", "Int32", true);
    w.bundleID = *r.string("bundleID", true);
    w.appName = *r.string("appName", true);
    w.title = *r.string("title", true);
    w.frame = readRect(*r.object("frame", "Dictionary", true));
    w.level = *r.integer<int64_t>("level", "Int", true);
    w.windowClass = *r.enumeration<WindowClass>("windowClass", true, windowClassFrom, "WindowClass");
    w.ownerWindowID = r.integer<uint32_t>("ownerWindowID", "UInt32", false);
    w.isOnScreen = *r.boolean("isOnScreen", true);
    w.isMinimized = *r.boolean("isMinimized", true);
    w.zOrder = *r.integer<int64_t>("zOrder", "Int", true);
    w.scale = *r.number("scale", true);
    w.everComposited = r.boolean("everComposited", false).value_or(false);
    return w;
}

json windowJson(const RemoteWindow& w)
{
    json j = { { "windowID", w.windowID }, { "pid", w.pid }, { "bundleID", w.bundleID },
        { "appName", w.appName }, { "title", w.title }, { "frame", rectJson(w.frame) }, { "level", w.level },
        { "windowClass", std::string(wireName(w.windowClass)) }, { "isOnScreen", w.isOnScreen },
        { "isMinimized", w.isMinimized }, { "zOrder", w.zOrder }, { "scale", w.scale },
        { "everComposited", w.everComposited } };
    if (w.ownerWindowID)
        j["ownerWindowID"] = *w.ownerWindowID;
    return j;
}

WindowInput readInput(const Reader& r)
{
    WindowInput in;
    in.kind = *r.enumeration<InputKind>("kind", true, inputKindFrom, "Kind");
    in.windowID = *r.integer<uint32_t>("windowID", "UInt32", true);
    in.x = r.number("x", false).value_or(0);
    in.y = r.number("y", false).value_or(0);
    in.button = r.integer<int64_t>("button", "Int", false);
    in.dx = r.number("dx", false);
    in.dy = r.number("dy", false);
    in.keyCode = r.integer<uint16_t>("keyCode", "UInt16", false);
    in.modifiers = r.integer<uint64_t>("modifiers", "UInt64", false);
    in.text = r.string("text", false);
    in.down = r.boolean("down", false);
    return in;
}

json inputJson(const WindowInput& in)
{
    json j = { { "kind", std::string(wireName(in.kind)) }, { "windowID", in.windowID }, { "x", in.x },
        { "y", in.y } };
    if (in.button)
        j["button"] = *in.button;
    if (in.dx)
        j["dx"] = *in.dx;
    if (in.dy)
        j["dy"] = *in.dy;
    if (in.keyCode)
        j["keyCode"] = *in.keyCode;
    if (in.modifiers)
        j["modifiers"] = *in.modifiers;
    if (in.text)
        j["text"] = *in.text;
    if (in.down)
        j["down"] = *in.down;
    return j;
}

DeviceProfile readDevice(const Reader& r)
{
    DeviceProfile d;
    d.name = *r.string("name", true);
    d.logical = readSize(*r.object("logical", "Dictionary", true));
    d.scale = *r.number("scale", true);
    d.reportedByDevice = r.boolean("reportedByDevice", false).value_or(false);
    return d;
}

json deviceJson(const DeviceProfile& d)
{
    return { { "name", d.name }, { "logical", sizeJson(d.logical) }, { "scale", d.scale },
        { "reportedByDevice", d.reportedByDevice } };
}

ReshapeResult readResult(const Reader& r)
{
    ReshapeResult s;
    s.windowID = *r.integer<uint32_t>("windowID", "UInt32", true);
    s.requested = readSize(*r.object("requested", "Dictionary", true));
    s.achieved = readSize(*r.object("achieved", "Dictionary", true));
    s.note = *r.string("note", true);
    s.policy
        = r.enumeration<FitPolicy>("policy", false, fitPolicyFrom, "FitPolicy").value_or(FitPolicy::exact);
    auto logical = r.object("deviceLogical", "Dictionary", false);
    s.deviceLogical = logical ? readSize(*logical) : s.requested;
    s.viewerScale = r.number("viewerScale", false).value_or(1.0);
    return s;
}

json resultJson(const ReshapeResult& s)
{
    return { { "windowID", s.windowID }, { "requested", sizeJson(s.requested) },
        { "achieved", sizeJson(s.achieved) }, { "note", s.note },
        { "policy", std::string(wireName(s.policy)) }, { "deviceLogical", sizeJson(s.deviceLogical) },
        { "viewerScale", s.viewerScale } };
}

std::optional<json> parseObject(std::string_view bytes)
{
    json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

std::string dump(const json& j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string_view wireName(WindowClass c)
{
    return classNames[size_t(c)];
}
std::optional<WindowClass> windowClassFrom(std::string_view text)
{
    return fromTable<WindowClass>(classNames, text);
}

WindowClass classifyWindow(int64_t level, bool hasParent)
{
    if (hasParent)
        return WindowClass::sheet;
    if (level == 0)
        return WindowClass::normal;
    if ((level >= 1 && level <= 8) || level == 19)
        return WindowClass::panel;
    if (level < 20)
        return WindowClass::unknown;
    return WindowClass::ephemeral;
}

bool localWindowManagerOwnsGeometry(WindowClass c)
{
    return c == WindowClass::normal || c == WindowClass::panel;
}

std::string_view wireName(WindowCommand c)
{
    return commandNames[size_t(c)];
}
std::optional<WindowCommand> windowCommandFrom(std::string_view text)
{
    return fromTable<WindowCommand>(commandNames, text);
}

std::string_view wireName(GoneReason r)
{
    return goneNames[size_t(r)];
}
std::optional<GoneReason> goneReasonFrom(std::string_view text)
{
    return fromTable<GoneReason>(goneNames, text);
}
const std::vector<GoneReason>& allGoneReasons()
{
    static const std::vector<GoneReason> all { GoneReason::closed, GoneReason::attachFailed,
        GoneReason::noFrames, GoneReason::stopped, GoneReason::viewerGone };
    return all;
}

std::string_view wireName(InputKind k)
{
    return kindNames[size_t(k)];
}
std::optional<InputKind> inputKindFrom(std::string_view text)
{
    return fromTable<InputKind>(kindNames, text);
}

std::string_view wireName(CoherenceVerb v)
{
    return verbNames[size_t(v)];
}
std::optional<CoherenceVerb> verbFrom(std::string_view text)
{
    return fromTable<CoherenceVerb>(verbNames, text);
}

std::string RemoteWindow::trackName() const
{
    return "window:" + bundleID + ":" + std::to_string(windowID);
}

std::string unknownTrackName(uint32_t windowID)
{
    return "window:unknown:" + std::to_string(windowID);
}

std::optional<GoneReason> CoherenceMessage::goneReason() const
{
    return reason ? goneReasonFrom(*reason) : std::nullopt;
}

std::string encode(const CoherenceMessage& m)
{
    json j = { { "t", std::string(wireName(m.t)) } };
    if (m.windows) {
        json list = json::array();
        for (const auto& w : *m.windows)
            list.push_back(windowJson(w));
        j["windows"] = std::move(list);
    }
    if (m.window)
        j["window"] = windowJson(*m.window);
    if (m.windowID)
        j["windowID"] = *m.windowID;
    if (m.input)
        j["input"] = inputJson(*m.input);
    if (m.frame)
        j["frame"] = rectJson(*m.frame);
    if (m.command)
        j["command"] = std::string(wireName(*m.command));
    if (m.zOrder)
        j["zOrder"] = *m.zOrder;
    if (m.seq)
        j["seq"] = *m.seq;
    if (m.device)
        j["device"] = deviceJson(*m.device);
    if (m.shaped)
        j["shaped"] = resultJson(*m.shaped);
    if (m.useVirtualDisplay)
        j["useVirtualDisplay"] = *m.useVirtualDisplay;
    if (m.fit)
        j["fit"] = std::string(wireName(*m.fit));
    if (m.reason)
        j["reason"] = *m.reason;
    return dump(j);
}

std::variant<CoherenceMessage, DecodeFailure> decode(std::string_view bytes)
{
    auto parsed = parseObject(bytes);
    if (!parsed)
        return DecodeFailure { "corrupt: The given data was not a valid JSON object." };
    try {
        const Reader r(*parsed, {});
        CoherenceMessage m;
        m.t = *r.enumeration<CoherenceVerb>("t", true, verbFrom, "CoherenceVerb");
        if (const json* list = r.array("windows", false)) {
            std::vector<RemoteWindow> windows;
            for (size_t i = 0; i < list->size(); ++i) {
                const json& item = (*list)[i];
                const std::string index = "Index " + std::to_string(i);
                if (!item.is_object())
                    throw Undecodable { "wrong type for 'windows." + index + "' (expected Dictionary)" };
                windows.push_back(readWindow(Reader(item, { "windows", index })));
            }
            m.windows = std::move(windows);
        }
        if (auto w = r.object("window", "Dictionary", false))
            m.window = readWindow(*w);
        m.windowID = r.integer<uint32_t>("windowID", "UInt32", false);
        if (auto in = r.object("input", "Dictionary", false))
            m.input = readInput(*in);
        if (auto f = r.object("frame", "Dictionary", false))
            m.frame = readRect(*f);
        m.command = r.enumeration<WindowCommand>("command", false, windowCommandFrom, "WindowCommand");
        if (const json* order = r.array("zOrder", false)) {
            std::vector<uint32_t> ids;
            for (size_t i = 0; i < order->size(); ++i) {
                const json wrapper = { { "Index " + std::to_string(i), (*order)[i] } };
                ids.push_back(*Reader(wrapper, { "zOrder" })
                                   .integer<uint32_t>("Index " + std::to_string(i), "UInt32", true));
            }
            m.zOrder = std::move(ids);
        }
        m.seq = r.integer<uint64_t>("seq", "UInt64", false);
        if (auto d = r.object("device", "Dictionary", false))
            m.device = readDevice(*d);
        if (auto s = r.object("shaped", "Dictionary", false))
            m.shaped = readResult(*s);
        m.useVirtualDisplay = r.boolean("useVirtualDisplay", false);
        m.fit = r.enumeration<FitPolicy>("fit", false, fitPolicyFrom, "FitPolicy");
        m.reason = r.string("reason", false);
        return m;
    } catch (const Undecodable& failure) {
        return DecodeFailure { failure.description };
    } catch (const std::exception& e) {
        return DecodeFailure { e.what() };
    }
}

std::optional<std::string> peekVerb(std::string_view bytes)
{
    auto parsed = parseObject(bytes);
    if (!parsed)
        return std::nullopt;
    auto it = parsed->find("t");
    if (it == parsed->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool containsMarker(std::string_view text)
{
    return text.find("\"coh.") != std::string_view::npos;
}

std::string encode(const RemoteWindow& window)
{
    return dump(windowJson(window));
}

std::variant<RemoteWindow, DecodeFailure> decodeWindow(std::string_view bytes)
{
    auto parsed = parseObject(bytes);
    if (!parsed)
        return DecodeFailure { "corrupt: The given data was not a valid JSON object." };
    try {
        return readWindow(Reader(*parsed, {}));
    } catch (const Undecodable& failure) {
        return DecodeFailure { failure.description };
    }
}

} // namespace kovra::coherence
