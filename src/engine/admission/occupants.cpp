#include "engine/admission/occupants.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace kovra {

std::string Occupants::jsonStr(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    // Escapes touch ASCII only, so walking UTF-8 bytes treats every scalar as the rule says.
    for (const char c : s) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(
                    buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string Occupants::stateJSON(const std::vector<std::string>& viewers, const std::string& codec,
    const std::set<std::string>& declaredH265, const std::vector<LegViewer>& elsewhere)
{
    std::vector<std::string> sorted = viewers;
    std::sort(sorted.begin(), sorted.end());
    std::string out = "{\"t\":\"occupants\",\"codec\":" + jsonStr(codec) + ",\"list\":[";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string& id = sorted[i];
        std::string lower = id;
        std::transform(
            lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (i > 0)
            out += ",";
        out += "{\"id\":" + jsonStr(id) + ",\"h265\":" + (declaredH265.contains(id) ? "true" : "false")
            + ",\"pins\":" + (lower.starts_with("ios-viewer") ? "true" : "false") + "}";
    }
    out += "]";
    if (!elsewhere.empty()) {
        out += ",\"elsewhere\":[";
        for (std::size_t i = 0; i < elsewhere.size(); ++i) {
            if (i > 0)
                out += ",";
            out += "{\"id\":" + jsonStr(elsewhere[i].id) + ",\"name\":" + jsonStr(elsewhere[i].name)
                + ",\"leg\":" + jsonStr(elsewhere[i].leg) + "}";
        }
        out += "]";
    }
    out += "}";
    return out;
}

std::optional<ParticipantRemoval::Remover>& ParticipantRemoval::remover()
{
    static std::optional<Remover> slot;
    return slot;
}

std::string_view ParticipantRemoval::rawValue(Decline decline)
{
    switch (decline) {
    case Decline::noTarget:
        return "noTarget";
    case Decline::selfTarget:
        return "selfTarget";
    case Decline::notPresent:
        return "notPresent";
    case Decline::hostTarget:
        return "hostTarget";
    case Decline::unsupported:
        return "unsupported";
    }
    return "";
}

std::string_view ParticipantRemoval::message(Decline decline)
{
    switch (decline) {
    case Decline::noTarget:
        return "That request did not say which device to disconnect.";
    case Decline::selfTarget:
        return "That is this device. Disconnect from here instead.";
    case Decline::notPresent:
        return "That device is not connected to this computer any more.";
    case Decline::hostTarget:
        return "That is the computer itself, so it cannot be disconnected from here.";
    case Decline::unsupported:
        return "This computer is running a version that cannot disconnect other devices.";
    }
    return "";
}

std::optional<ParticipantRemoval::Decline> ParticipantRemoval::declineFrom(std::string_view raw)
{
    for (Decline d : { Decline::noTarget, Decline::selfTarget, Decline::notPresent, Decline::hostTarget,
             Decline::unsupported }) {
        if (rawValue(d) == raw)
            return d;
    }
    return std::nullopt;
}

bool ParticipantRemoval::isHost(std::string_view identity)
{
    return identity.starts_with("mac-host-") || identity.starts_with("win-host-");
}

std::optional<ParticipantRemoval::Decline> ParticipantRemoval::decline(
    const std::optional<std::string>& target, const std::string& asker, const std::set<std::string>& present)
{
    if (!target || target->empty())
        return Decline::noTarget;
    if (*target == asker)
        return Decline::selfTarget;
    if (isHost(*target))
        return Decline::hostTarget;
    if (!present.contains(*target))
        return Decline::notPresent;
    if (!remover() || !remover()->remove)
        return Decline::unsupported;
    return std::nullopt;
}

namespace {

struct PresenceStore {
    std::mutex lock;
    std::unordered_map<std::string, std::pair<double, double>> reports; // (idle, noted at)
    std::unordered_map<std::string, bool> reportedAway;
};

PresenceStore& presenceStore()
{
    static PresenceStore* store = new PresenceStore();
    return *store;
}

} // namespace

void SeatPresence::note(const std::string& deviceKey, double idle, double now)
{
    auto& store = presenceStore();
    std::lock_guard guard(store.lock);
    store.reports[deviceKey] = { std::max(idle, 0.0), now };
}

std::optional<double> SeatPresence::idle(const std::string& deviceKey, double now)
{
    auto& store = presenceStore();
    std::lock_guard guard(store.lock);
    auto it = store.reports.find(deviceKey);
    if (it == store.reports.end())
        return std::nullopt;
    return it->second.first + std::max(now - it->second.second, 0.0);
}

std::optional<bool> SeatPresence::reportedAwayChange(const std::string& deviceKey, double idle)
{
    auto& store = presenceStore();
    std::lock_guard guard(store.lock);
    const bool away = idle >= awayAfter;
    bool& stored = store.reportedAway[deviceKey]; // false when new
    const bool previous = stored;
    stored = away;
    return away != previous ? std::optional<bool>(away) : std::nullopt;
}

bool SeatPresence::standsAside(std::optional<double> other, std::optional<double> asker)
{
    if (!other)
        return false;
    if (*other >= awayAfter)
        return true;
    return asker && *other > *asker + lead;
}

SeatPresence::Report SeatPresence::report(ReportState& state, const std::vector<double>& idles, double now)
{
    if (idles.size() < 5)
        return {};
    const double touched = std::min({ idles[1], idles[2], idles[3] });
    if (!state.measured) {
        state.measured = true;
        state.wasIdle = touched >= returnAfter;
        state.lastSentAt = now;
        return { true, false };
    }
    const bool wasIdle = state.wasIdle;
    state.wasIdle = touched >= returnAfter;
    if (wasIdle && touched < 3.0) {
        state.lastSentAt = now;
        return { true, true };
    }
    if (!state.lastSentAt || now - *state.lastSentAt >= reportEvery) {
        state.lastSentAt = now;
        return { true, false };
    }
    return {};
}

void SeatPresence::resetForTesting()
{
    auto& store = presenceStore();
    std::lock_guard guard(store.lock);
    store.reports.clear();
    store.reportedAway.clear();
}

double ReconnectPolicy::delay(int attemptsSoFar)
{
    if (attemptsSoFar <= 0)
        return 0;
    if (attemptsSoFar > 6)
        return ceiling;
    return std::min(std::pow(2.0, attemptsSoFar - 1), ceiling);
}

std::optional<ReconnectPolicy::Terminal> ReconnectPolicy::terminal(std::optional<int> disconnectCode)
{
    if (!disconnectCode)
        return std::nullopt;
    switch (*disconnectCode) {
    case 500:
        return Terminal::duplicate;
    case 502:
        return Terminal::removed;
    case 503:
        return Terminal::roomGone;
    default:
        return std::nullopt;
    }
}

bool RejoinAnnounce::isRejoin(const std::string& identity, const std::map<std::string, std::string>& changed)
{
    auto mark = changed.find("kovra.announce");
    if (mark == changed.end() || mark->second.empty())
        return false;
    std::optional<std::string> previous;
    if (auto it = lastMark.find(identity); it != lastMark.end())
        previous = it->second;
    lastMark[identity] = mark->second;
    return greeted.contains(identity) && previous && *previous != mark->second;
}

} // namespace kovra
