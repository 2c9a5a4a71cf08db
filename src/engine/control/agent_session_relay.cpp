#include "engine/control/agent_session_relay.h"

#include "engine/admission/occupants.h"
#include "engine/agent/claude_relay.h"

namespace kovra {

AgentSessionRelay::AgentSessionRelay(ResponderLink link)
    : link_(std::move(link))
{
}

bool AgentSessionRelay::mayRead(const std::optional<std::string>& attributed, bool floorAdmits)
{
    return attributed && !attributed->empty() && !ParticipantRemoval::isHost(*attributed) && floorAdmits;
}

bool AgentSessionRelay::admit(
    const std::string& verb, const std::optional<std::string>& attributed, bool floorAdmits) const
{
    if (mayRead(attributed, floorAdmits))
        return true;
    link_.plog("claude: '" + verb + "' refused for "
        + (attributed ? "'" + *attributed + "'" : "an unattributed sender")
        + (attributed && floorAdmits ? " (not a viewer)"
                                     : " (not identified, or the floor is another device's)"));
    return false;
}

QCoro::Task<void> AgentSessionRelay::sendClaudeSessions(std::string asker)
{
    const auto sessions = ClaudeRelay::listSessions(listLimit);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : sessions)
        list.push_back({ { "id", s.id }, { "title", s.title }, { "project", s.project }, { "mtime", s.mtime },
            { "size", s.size } });
    const std::vector<std::string> to { asker };
    // Twelve titles fit any real limit; should they not, the oldest go first.
    std::size_t kept = list.size();
    for (; kept > 0; --kept) {
        auto bytes = ResponderLink::encode({ { "t", "claudeSessions" }, { "sessions", list } });
        if (bytes && bytes->size() <= link_.payloadLimit(to))
            break;
        list.erase(list.end() - 1);
    }
    nlohmann::json message { { "t", "claudeSessions" }, { "sessions", list } };
    const bool sent = co_await link_.send(message, to);
    std::string line = "claude: sent " + std::to_string(sessions.size()) + " sessions";
    if (!sent)
        line = "claude: the list of " + std::to_string(sessions.size()) + " sessions was NOT delivered";
    else if (kept < sessions.size())
        line = "claude: sent " + std::to_string(kept) + " of " + std::to_string(sessions.size())
            + " sessions (the message limit of the data channel)";
    link_.plog(line);
}

QCoro::Task<void> AgentSessionRelay::sendClaudeDelta(std::string asker, std::string sid, int64_t from)
{
    const std::vector<std::string> to { asker };
    const std::size_t limit = link_.payloadLimit(to);
    nlohmann::json message;
    std::size_t lastSize = 0;
    for (int64_t budget = deltaBytes; budget >= smallestDeltaBytes; budget /= 2) {
        auto result = ClaudeRelay::tail(sid, from, budget);
        if (!result) {
            message = { { "t", "claudeDelta" }, { "id", sid }, { "ok", false } };
        } else {
            message = { { "t", "claudeDelta" }, { "id", sid }, { "ok", true }, { "from", from },
                { "next", result->next }, { "size", result->size }, { "eof", result->eof },
                { "events", result->events } };
            if (result->skipped > 0)
                message["skipped"] = result->skipped;
        }
        auto bytes = ResponderLink::encode(message);
        if (!bytes)
            co_return;
        lastSize = bytes->size();
        if (lastSize <= limit) {
            auto sending = link_.send(message, to);
            if (!co_await sending)
                link_.plog("claude: the delta of '" + sid + "' was NOT delivered");
            co_return;
        }
        if (!result)
            break;
    }
    link_.plog("claude: the delta of '" + sid + "' from " + std::to_string(from)
        + " was NOT sent: " + std::to_string(lastSize) + " bytes do not fit the data channel's limit of "
        + std::to_string(limit));
}

} // namespace kovra
