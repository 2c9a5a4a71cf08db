#include "engine/admission/mac_seat_registry.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kovra {

namespace {

std::string trimmed(std::string_view text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

MacSeatRegistry& MacSeatRegistry::shared()
{
    static MacSeatRegistry* registry = new MacSeatRegistry();
    return *registry;
}

bool MacSeatRegistry::isSharedMacSeat(std::string_view identity)
{
    return identity.starts_with("lan-viewer") || identity.starts_with("cable-viewer");
}

std::string MacSeatRegistry::freshTag()
{
    std::string text = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    return text.substr(0, 12);
}

std::optional<std::string> MacSeatRegistry::noteMint(
    const std::string& identity, const std::optional<std::string>& requester, double nowUnix)
{
    const std::string key = trimmed(requester.value_or(""));
    if (!isSharedMacSeat(identity) || key.empty())
        return std::nullopt;
    std::lock_guard guard(lock_);
    // Each join has an identity of its own: what no rule reads any more goes, so the maps stay
    // as small as the seats in use.
    std::erase_if(mints_, [&](const auto& entry) { return nowUnix - entry.second.at > mintFreshness; });
    std::erase_if(sessions_,
        [&](const auto& entry) { return entry.second.leftAt && nowUnix - *entry.second.leftAt > leftGrace; });
    std::string tag;
    if (auto existing = tags_.find(key); existing != tags_.end()) {
        const std::string& old = existing->second.tag;
        const bool inUse = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
            const Session& s = entry.second;
            return s.tag == old && (!s.leftAt || nowUnix - *s.leftAt <= leftGrace);
        });
        if (inUse || nowUnix - existing->second.at <= tagLifetime)
            tag = old;
    }
    if (tag.empty())
        tag = freshTag();
    tags_[key] = Stamp { tag, nowUnix };
    mints_[identity] = Stamp { tag, nowUnix };
    return tag;
}

std::optional<std::string> MacSeatRegistry::metadata(
    const std::optional<std::string>& base, const std::optional<std::string>& seatTag)
{
    if (!seatTag || seatTag->empty())
        return base;
    nlohmann::json object = nlohmann::json::object();
    if (base && !base->empty()) {
        auto parsed = nlohmann::json::parse(*base, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return base;
        object = std::move(parsed);
    }
    object[std::string(metadataKey)] = *seatTag;
    try {
        return object.dump(); // nlohmann objects keep their keys sorted
    } catch (const nlohmann::json::exception&) {
        return base;
    }
}

std::optional<std::string> MacSeatRegistry::tagFromMetadata(const std::optional<std::string>& metadata)
{
    if (!metadata)
        return std::nullopt;
    auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto it = parsed.find(std::string(metadataKey));
    if (it == parsed.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

void MacSeatRegistry::noteJoined(const std::string& identity, const std::string& session,
    const std::optional<std::string>& metadata, double nowUnix)
{
    if (!isSharedMacSeat(identity) || session.empty())
        return;
    std::lock_guard guard(lock_);
    const auto metaTag = tagFromMetadata(metadata);
    if (auto it = sessions_.find(identity);
        it != sessions_.end() && it->second.session == session && !it->second.leftAt) {
        if (it->second.fromMetadata || !metaTag)
            return;
    }
    std::optional<std::string> mintTag;
    if (auto mint = mints_.find(identity); mint != mints_.end() && nowUnix - mint->second.at <= mintFreshness)
        mintTag = mint->second.tag;
    if (metaTag)
        sessions_[identity] = Session { session, *metaTag, true, std::nullopt };
    else if (mintTag)
        sessions_[identity] = Session { session, *mintTag, false, std::nullopt };
    else
        sessions_.erase(identity);
}

void MacSeatRegistry::noteLeft(const std::string& identity, const std::string& session, double nowUnix)
{
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(identity);
        it != sessions_.end() && it->second.session == session && !it->second.leftAt)
        it->second.leftAt = nowUnix;
}

std::optional<std::string> MacSeatRegistry::deviceKey(const std::string& identity, double nowUnix)
{
    if (!isSharedMacSeat(identity))
        return std::nullopt;
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(identity);
        it != sessions_.end() && (!it->second.leftAt || nowUnix - *it->second.leftAt <= leftGrace))
        return "mac-seat@" + it->second.tag;
    if (auto mint = mints_.find(identity); mint != mints_.end() && nowUnix - mint->second.at <= mintFreshness)
        return "mac-seat@" + mint->second.tag;
    return std::nullopt;
}

} // namespace kovra
