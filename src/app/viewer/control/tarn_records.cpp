#include "app/viewer/control/tarn_records.h"

#include "app/viewer/support/json_fields.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kovra::viewer::teleport {

std::optional<std::uint32_t> readUint32(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v <= 4'294'967'295ULL ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                     : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= 0 && v <= 4'294'967'295LL ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                              : std::nullopt;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v >= 0 && v < 4294967296.0)
            return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

std::optional<double> readNumber(const nlohmann::json& value)
{
    if (value.is_number())
        return value.get<double>();
    return std::nullopt;
}

namespace {

std::optional<std::string> text(const nlohmann::json& object, const char* key)
{
    auto* v = json_fields::memberOf(object, key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> flag(const nlohmann::json& object, const char* key)
{
    auto* v = json_fields::memberOf(object, key);
    return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<double> number(const nlohmann::json& object, const char* key)
{
    auto* v = json_fields::memberOf(object, key);
    return v ? readNumber(*v) : std::nullopt;
}

std::optional<std::uint32_t> id(const nlohmann::json& object, const char* key)
{
    auto* v = json_fields::memberOf(object, key);
    return v ? readUint32(*v) : std::nullopt;
}

// Whole points for the log: truncated toward zero; not finite or out of range prints as "?".
std::string whole(double v)
{
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18)
        return "?";
    return std::to_string(static_cast<long long>(v));
}

std::string joined(const std::string& app, const std::string& title)
{
    return title.empty() ? app : app + " · " + title;
}

} // namespace

std::optional<TarnWindow> TarnWindow::json(const nlohmann::json& object)
{
    auto wid = id(object, "windowID");
    if (!wid)
        return std::nullopt;
    TarnWindow w;
    w.windowID = *wid;
    w.bundleID = text(object, "bundleID").value_or("");
    w.appName = text(object, "appName").value_or(w.bundleID);
    w.title = text(object, "title").value_or("");
    if (auto* frame = json_fields::memberOf(object, "frame"); frame && frame->is_object()) {
        w.width = number(*frame, "w").value_or(0);
        w.height = number(*frame, "h").value_or(0);
        w.originX = number(*frame, "x");
        w.originY = number(*frame, "y");
    }
    w.isMinimized = flag(object, "isMinimized").value_or(false);
    w.windowClass = text(object, "windowClass").value_or("unknown");
    w.ownerWindowID = id(object, "ownerWindowID");
    w.isOnScreen = flag(object, "isOnScreen");
    w.everComposited = flag(object, "everComposited");
    return w;
}

std::string TarnWindow::display() const
{
    return joined(appName, title);
}

std::optional<TarnShapeResult> TarnShapeResult::json(const nlohmann::json& shaped)
{
    auto* req = json_fields::memberOf(shaped, "requested");
    auto* got = json_fields::memberOf(shaped, "achieved");
    if (!req || !got || !req->is_object() || !got->is_object())
        return std::nullopt;
    auto rw = number(*req, "w"), rh = number(*req, "h"), aw = number(*got, "w"), ah = number(*got, "h");
    if (!rw || !rh || !aw || !ah)
        return std::nullopt;
    TarnShapeResult r;
    r.requestedW = *rw;
    r.requestedH = *rh;
    r.achievedW = *aw;
    r.achievedH = *ah;
    r.viewerScale = number(shaped, "viewerScale").value_or(1);
    r.policy = text(shaped, "policy").value_or("exact");
    r.note = text(shaped, "note").value_or("");
    return r;
}

std::string TarnShapeResult::summary() const
{
    if (std::fabs(achievedW - requestedW) < 1 && std::fabs(achievedH - requestedH) < 1)
        return "exact " + whole(std::round(achievedW)) + "x" + whole(std::round(achievedH));
    char scale[48];
    std::snprintf(scale, sizeof scale, "%.2f", viewerScale);
    std::string line = policy + " " + whole(achievedW) + "x" + whole(achievedH) + " at " + scale + "x (asked "
        + whole(requestedW) + "x" + whole(requestedH) + ")";
    if ((achievedW <= 0 || achievedH <= 0) && !note.empty())
        line += ": " + note;
    return line;
}

std::optional<TarnwellWindowRequest> TarnwellWindowRequest::decode(const nlohmann::json& object)
{
    if (!object.is_object())
        return std::nullopt;
    auto key = text(object, "sessionKey");
    auto* wid = json_fields::memberOf(object, "windowID");
    auto bundle = text(object, "bundleID");
    auto app = text(object, "appName");
    auto title = text(object, "title");
    if (!key || !wid || !bundle || !app || !title)
        return std::nullopt;
    // A stored id must be a whole number in range, never a float.
    if (!wid->is_number_integer())
        return std::nullopt;
    auto id32 = readUint32(*wid);
    if (!id32)
        return std::nullopt;
    return TarnwellWindowRequest { *key, *id32, *bundle, *app, *title };
}

nlohmann::json TarnwellWindowRequest::encode() const
{
    return { { "sessionKey", sessionKey }, { "windowID", windowID }, { "bundleID", bundleID },
        { "appName", appName }, { "title", title } };
}

std::string TarnwellWindowRequest::display() const
{
    return joined(appName, title);
}

std::string TarnwellWindowRequest::windowKey() const
{
    return sessionKey + "#" + std::to_string(windowID);
}

std::string windowTrackName(const std::string& bundleID, std::uint32_t windowID)
{
    return "window:" + bundleID + ":" + std::to_string(windowID);
}

bool isTrackOfWindow(const std::string& trackName, const std::string& bundleID, std::uint32_t windowID)
{
    return trackName == windowTrackName(bundleID, windowID)
        || trackName == windowTrackName("unknown", windowID);
}

} // namespace kovra::viewer::teleport
