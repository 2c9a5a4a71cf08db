#include "engine/agent/agent_presence.h"

#include "platform/paths.h"

#include <fstream>
#include <sstream>

namespace kovra {

namespace AgentSwitch {

std::filesystem::path path()
{
    return platform::Paths::sharedConfig() / "agent-verbs.json";
}

nlohmann::json read(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

bool flag(const nlohmann::json& switches, const char* key)
{
    const auto it = switches.find(key);
    return it != switches.end() && it->is_boolean() && it->get<bool>();
}

} // namespace AgentSwitch

namespace AgentPresence {

namespace {
const char* kUnreadable
    = "presence unreadable (no reading of the keyboard and pointer), so treated as someone present";

std::string whole(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

// Both times are cut toward zero, as whole seconds: 299.9 s idle is 299 s ago and 0 s to go.
std::string recently(double idle, const char* what)
{
    return "someone used this computer " + whole(idle) + " s ago; " + what + " for " + whole(kIdleThreshold)
        + " s of no input (" + whole(kIdleThreshold - idle) + " s to go)";
}
} // namespace

AgentRule actAllowed(std::optional<double> idle, bool locked, bool whilePresent)
{
    if (whilePresent)
        return { true, "actWhilePresent is on for this computer" };
    if (locked)
        return { true, "the screen is locked, nobody is using it" };
    if (!idle)
        return { false, kUnreadable };
    if (*idle < kIdleThreshold)
        return { false, recently(*idle, "acting waits") + ", or set actWhilePresent in agent-verbs.json" };
    return { true, "idle " + whole(*idle) + " s" };
}

AgentRule clickAllowed(std::optional<double> idle, bool locked)
{
    if (locked)
        return { false, "the screen is locked" };
    if (!idle)
        return { false, kUnreadable };
    if (*idle < kIdleThreshold)
        return { false, recently(*idle, "raw clicks wait") };
    return { true, "idle " + whole(*idle) + " s" };
}

std::optional<std::string> rawClickBasis(
    const AgentRule& click, const std::optional<std::string>& leaseRequester)
{
    if (click.allowed)
        return click.reason;
    if (leaseRequester)
        return "screen control granted to " + *leaseRequester;
    return std::nullopt;
}

} // namespace AgentPresence

} // namespace kovra
