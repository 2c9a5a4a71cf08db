#include "app/viewer/picture/link_stat.h"

#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/viewer_clock.h"

#include <chrono>

namespace kovra::viewer {

namespace {

std::string trimmedText(std::string_view s)
{
    const char* blank = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(blank);
    return std::string(s.substr(first, last - first + 1));
}

std::optional<std::int64_t> wholeNonNegative(const nlohmann::json& object, const char* key)
{
    const auto v = LinkStat::nonNegative(object, key);
    return v ? json_fields::checkedInt(*v) : std::nullopt;
}

} // namespace

std::optional<double> LinkStat::nonNegative(const nlohmann::json& object, const char* key)
{
    const auto v = json_fields::numberField(object, key);
    if (!v || *v < 0)
        return std::nullopt;
    return v;
}

std::optional<std::string> LinkStat::text(const nlohmann::json& object, const char* key)
{
    const auto v = json_fields::stringField(object, key);
    if (!v)
        return std::nullopt;
    auto t = trimmedText(*v);
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<LinkStat> LinkStat::parse(const nlohmann::json& message, const Clock& clock)
{
    if (json_fields::stringField(message, "t") != std::string(verb))
        return std::nullopt;
    const auto version = wholeNonNegative(message, "v");
    if (!version || *version < 1)
        return std::nullopt;
    LinkStat stat;
    stat.at = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    stat.leg = text(message, "leg");
    stat.limited = text(message, "limited");
    stat.capFps = wholeNonNegative(message, "capFps");
    stat.encFps = wholeNonNegative(message, "encFps");
    stat.w = wholeNonNegative(message, "w");
    stat.h = wholeNonNegative(message, "h");
    stat.targetKbps = wholeNonNegative(message, "targetKbps");
    stat.sentKbps = wholeNonNegative(message, "sentKbps");
    stat.bweKbps = wholeNonNegative(message, "bweKbps");
    stat.nack = wholeNonNegative(message, "nack");
    stat.pli = wholeNonNegative(message, "pli");
    stat.encMs = nonNegative(message, "encMs");
    return stat;
}

std::optional<LinkStat> LinkStat::parse(const nlohmann::json& message)
{
    return parse(message, Clock::system());
}

std::optional<LinkStat> LinkStat::parse(std::string_view data)
{
    const auto json = nlohmann::json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return parse(json);
}

LinkStatStore& LinkStatStore::shared()
{
    static LinkStatStore store;
    return store;
}

void LinkStatStore::record(const LinkStat& stat, const std::string& room)
{
    if (room.empty())
        return;
    std::lock_guard guard(lock_);
    byRoom_[room] = stat;
}

std::optional<LinkStat> LinkStatStore::latest(const std::string& room) const
{
    std::lock_guard guard(lock_);
    const auto it = byRoom_.find(room);
    if (it == byRoom_.end())
        return std::nullopt;
    return it->second;
}

void LinkStatStore::clear(const std::string& room)
{
    std::lock_guard guard(lock_);
    byRoom_.erase(room);
}

} // namespace kovra::viewer
