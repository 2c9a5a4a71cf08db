#include "engine/admission/session_admission.h"

#include "engine/admission/mac_seat_registry.h"
#include "platform/defaults.h"
#include "platform/system_info.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

namespace kovra {

namespace {

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// The metadata as a JSON object, or none (absent, empty, unparsable or not an object).
std::optional<nlohmann::json> metadataObject(const std::optional<std::string>& metadata)
{
    if (!metadata || metadata->empty())
        return std::nullopt;
    auto parsed = nlohmann::json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

const std::string* stringMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> numberMember(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

std::string stripAuto(std::string_view identity)
{
    if (endsWith(identity, SessionAdmission::automaticJoinSuffix))
        identity.remove_suffix(SessionAdmission::automaticJoinSuffix.size());
    return std::string(identity);
}

} // namespace

std::string_view rawValue(SessionKind kind)
{
    return kind == SessionKind::qa ? "qa" : "primary";
}

std::optional<SessionKind> sessionKindFrom(std::string_view raw)
{
    if (raw == "primary")
        return SessionKind::primary;
    if (raw == "qa")
        return SessionKind::qa;
    return std::nullopt;
}

std::string_view SessionAdmission::rawValue(EvictionReason reason)
{
    switch (reason) {
    case EvictionReason::supersededByPrimary:
        return "supersededByPrimary";
    case EvictionReason::yieldedToPrimary:
        return "yieldedToPrimary";
    case EvictionReason::supersededByQA:
        return "supersededByQA";
    case EvictionReason::yieldedToActiveDevice:
        return "yieldedToActiveDevice";
    }
    return "";
}

std::string_view SessionAdmission::message(EvictionReason reason)
{
    switch (reason) {
    case EvictionReason::supersededByPrimary:
        return "Another device took over this computer. Reconnect to take it back.";
    case EvictionReason::yieldedToPrimary:
        return "This computer is in use, so the automated session stood down.";
    case EvictionReason::supersededByQA:
        return "A newer automated session replaced this one.";
    case EvictionReason::yieldedToActiveDevice:
        return "This computer is in use on another device. Reconnect to take it back.";
    }
    return "";
}

SessionKind SessionAdmission::kind(std::string_view identity, const std::optional<std::string>& metadata,
    const ParticipantAttributes& attributes)
{
    if (auto object = metadataObject(metadata)) {
        const std::string* found = stringMember(*object, "kovra.kind");
        if (!found)
            found = stringMember(*object, "kind");
        if (found) {
            if (auto parsed = sessionKindFrom(*found))
                return *parsed;
        }
    }
    if (startsWith(identity, qaIdentityPrefix))
        return SessionKind::qa;
    auto attribute = attributes.find(std::string(kindKey));
    if (attribute != attributes.end() && attribute->second == "qa")
        return SessionKind::qa;
    return SessionKind::primary;
}

bool SessionAdmission::isProbe(std::string_view identity, const ParticipantAttributes& attributes)
{
    if (startsWith(identity, probePrefix))
        return true;
    auto bench = attributes.find(std::string(benchAttribute));
    return bench != attributes.end() && bench->second == "1";
}

bool SessionAdmission::isAutomaticJoin(std::string_view identity)
{
    return endsWith(identity, automaticJoinSuffix);
}

bool SessionAdmission::isHostLeg(std::string_view identity)
{
    return startsWith(identity, "mac-host-") || startsWith(identity, "win-host-");
}

std::string SessionAdmission::deviceKey(std::string_view identity)
{
    const std::string base = stripAuto(identity);
    static constexpr std::string_view marker = "-viewer-";
    const auto at = base.find(marker);
    if (at == std::string::npos)
        return base;
    const std::string_view rest = std::string_view(base).substr(at + marker.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos)
        return base; // one piece
    const std::string_view first = rest.substr(0, dash);
    const std::string_view second = rest.substr(dash + 1);
    if (first.empty() || second.empty() || second.find('-') != std::string_view::npos)
        return base;
    return base.substr(0, at + marker.size()) + std::string(first);
}

std::string SessionAdmission::viewingDeviceKey(
    std::string_view identity, MacSeatRegistry& seats, double nowUnix)
{
    if (auto seat = seats.deviceKey(stripAuto(identity), nowUnix))
        return *seat;
    return deviceKey(identity);
}

std::string SessionAdmission::viewingDeviceKey(std::string_view identity, MacSeatRegistry& seats)
{
    return viewingDeviceKey(identity, seats, unixNow());
}

std::vector<std::string> SessionAdmission::evictions(const std::string& joiner, SessionKind joinerKind,
    const std::map<std::string, SessionKind>& present, std::optional<bool> joinerIsAutomatic,
    bool multiViewerAllowed)
{
    if (multiViewerAllowed || joiner.empty() || isHostLeg(joiner))
        return {};
    // std::map iterates in ascending identity order.
    std::vector<std::pair<std::string, SessionKind>> others;
    for (const auto& [identity, kind] : present) {
        if (identity != joiner && !isHostLeg(identity))
            others.emplace_back(identity, kind);
    }
    auto allOthers = [&] {
        std::vector<std::string> result;
        for (const auto& other : others)
            result.push_back(other.first);
        return result;
    };
    if (joinerKind == SessionKind::qa) {
        for (const auto& other : others) {
            if (other.second == SessionKind::primary)
                return { joiner };
        }
        return allOthers();
    }
    const bool automatic = joinerIsAutomatic.value_or(isAutomaticJoin(joiner));
    if (automatic) {
        const std::string own = deviceKey(joiner);
        for (const auto& other : others) {
            if (other.second == SessionKind::primary && deviceKey(other.first) != own)
                return { joiner };
        }
    }
    return allOthers();
}

SessionAdmission::EvictionReason SessionAdmission::reason(const std::string& evicted,
    const std::string& joiner, SessionKind joinerKind, std::optional<bool> joinerIsAutomatic)
{
    if (evicted != joiner)
        return joinerKind == SessionKind::qa ? EvictionReason::supersededByQA
                                             : EvictionReason::supersededByPrimary;
    const bool automatic = joinerIsAutomatic.value_or(isAutomaticJoin(joiner));
    return joinerKind == SessionKind::primary && automatic ? EvictionReason::yieldedToActiveDevice
                                                           : EvictionReason::yieldedToPrimary;
}

std::vector<std::string> SessionAdmission::crossLegEvictions(const std::string& joiner,
    SessionKind joinerKind, bool joinerIsFreshManual, const std::vector<std::string>& elsewhere,
    bool multiViewerAllowed)
{
    if (joinerKind != SessionKind::primary || !joinerIsFreshManual || multiViewerAllowed || joiner.empty())
        return {};
    if (isHostLeg(joiner) || isProbe(joiner, {}))
        return {};
    std::set<std::string> targets;
    for (const auto& identity : elsewhere) {
        if (identity != joiner && !isHostLeg(identity) && !startsWith(identity, probePrefix))
            targets.insert(identity);
    }
    return { targets.begin(), targets.end() };
}

bool SessionAdmission::isFreshManualJoin(
    std::string_view identity, const std::optional<std::string>& metadata, double nowUnix)
{
    if (auto object = metadataObject(metadata)) {
        if (const std::string* intent = stringMember(*object, "kovra.join")) {
            if (*intent != "manual")
                return false;
            auto minted = numberMember(*object, "kovra.mintedAt");
            if (!minted)
                return false;
            const double age = nowUnix - *minted;
            return age >= -30.0 && age <= manualFreshness;
        }
    }
    if (isAutomaticJoin(identity))
        return false;
    if (!startsWith(identity, "mac-viewer-") && !startsWith(identity, "ios-viewer-"))
        return false;
    return deviceKey(identity) != identity;
}

std::string SessionAdmission::manualOpenKey(
    std::string_view identity, const std::optional<std::string>& metadata)
{
    if (auto object = metadataObject(metadata)) {
        if (auto minted = numberMember(*object, "kovra.mintedAt")) {
            const double whole = std::trunc(*minted);
            if (std::fabs(whole) < 9.2e18)
                return std::string(identity) + "@" + std::to_string(static_cast<long long>(whole));
        }
    }
    return std::string(identity);
}

std::string SessionAdmission::manualJoinMetadata(double nowUnix)
{
    return "{\"kovra.join\":\"manual\",\"kovra.mintedAt\":" + std::to_string(static_cast<long long>(nowUnix))
        + "}";
}

bool SessionAdmission::MultiViewerPolicy::isEnabled()
{
    if (const char* value = std::getenv("KOVRA_MULTI_VIEWER")) {
        std::string lower(value);
        std::transform(
            lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower == "1" || lower == "true" || lower == "yes";
    }
    return platform::Defaults::standard().boolValue(defaultsKey);
}

SessionAdmission::ManualOpenLedger& SessionAdmission::ManualOpenLedger::shared()
{
    static ManualOpenLedger* ledger = new ManualOpenLedger();
    return *ledger;
}

bool SessionAdmission::ManualOpenLedger::consume(const std::string& key, double nowUnix)
{
    std::lock_guard guard(lock_);
    std::erase_if(spent_, [&](const auto& entry) { return !(nowUnix - entry.second < 86'400.0); });
    return spent_.emplace(key, nowUnix).second;
}

double unixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double uptimeNow()
{
    return platform::SystemInfo::systemUptime();
}

} // namespace kovra
